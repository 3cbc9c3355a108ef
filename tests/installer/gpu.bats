#!/usr/bin/env bats
# GPU set-up: macOS, --cpu, --gpu, the NVIDIA runtime or manual pass-through,
# the container toolkit and the in-container check.

setup() {
  load helper
  setup_root
  write_creds
}

@test "macOS without --cpu: the environment file is written, then status 1 with the macOS text" {
  fixture uname-s Darwin
  fixture uname-m arm64
  run_installer --creds "$CREDS_PATH"
  [ "$status" -eq 1 ]
  grep -qx "KESTRUNE_SUPPLY_KEY=$SECRET_KEY" "$R/etc/kestrune-node.env"
  [[ $output == *"错误：macOS 上无法提供 NVIDIA GPU 算力（Apple 芯片没有 CUDA，Docker 也不暴露 Metal）。
     这台 Mac 只能验证装机流程：加 --cpu 跑通后，换 Linux/Windows(WSL2) 的 N 卡机器真跑。"* ]]
  [ -z "$(node_run)" ]
  save_log macos-no-cpu
}

@test "macOS arm64 with --cpu: no GPU arguments, emulated amd64 platform, memory from the system" {
  fixture uname-s Darwin
  fixture uname-m arm64
  fixture mac-mem-bytes $((64 * 1073741824))
  stub_on sysctl
  run_installer --creds "$CREDS_PATH" --cpu
  [ "$status" -eq 0 ]
  [[ $output == *"CPU 模式"* ]]
  assert_node_run gpu= "plat=--platform linux/amd64"
  ! calls docker | grep -q "nvidia-smi"
  [ "$(cat "$R/fx/volume/hardware_ram_override")" = 64 ]
}

@test "--gpu picks one device" {
  run_installer --creds "$CREDS_PATH" --gpu 1
  [ "$status" -eq 0 ]
  assert_node_run "gpu=--gpus device=1"

  setup_root cpu
  write_creds
  run_installer --creds "$CREDS_PATH" --cpu
  [ "$status" -eq 0 ]
  assert_node_run gpu=
}

@test "no nvidia-smi: the no-driver message, after the environment file was written" {
  stub_off nvidia-smi
  no_fixture docker.nvidia-runtime
  run_installer --creds "$CREDS_PATH"
  [ "$status" -eq 1 ]
  [[ $output == *"错误：这台机器上没有检测到 NVIDIA 显卡（找不到 nvidia-smi）。"* ]]
  [[ $output == *"--cpu"* ]]
  [ -e "$R/etc/kestrune-node.env" ]
  save_log gpu-missing
}

@test "no NVIDIA runtime: devices and driver libraries passed through by hand, toolkit installed, Docker restarted" {
  no_fixture docker.nvidia-runtime
  touch "$R/dev/nvidia1" "$R/dev/nvidia-modeset"
  mkdir -p "$R/usr-fixtures/lib/x86_64-linux-gnu" "$R/usr-fixtures/lib64" "$R/usr-fixtures/bin"
  touch "$R/usr-fixtures/lib/x86_64-linux-gnu/libcuda.so.1" "$R/usr-fixtures/bin/nvidia-smi"
  touch "$R/usr-fixtures/lib64/libnvidia-ml.so.1" "$R/usr-fixtures/lib64/libcuda.so.1"
  # the machine's own driver libraries stay hidden (overlay whiteouts)
  local lib dir
  for lib in libnvidia-ml.so.1 libcuda.so.1 libnvidia-ptxjitcompiler.so.1 libnvidia-nvvm.so.4 \
    libnvidia-allocator.so.1 libnvidia-gpucomp.so.1 libgomp.so.1; do
    for dir in lib/x86_64-linux-gnu lib lib64; do
      if [ -e "/usr/$dir/$lib" ] && [ ! -e "$R/usr-fixtures/$dir/$lib" ]; then
        mkdir -p "$R/usr-fixtures/$dir"
        mknod "$R/usr-fixtures/$dir/$lib" c 0 0
      fi
    done
  done
  fixture docker.containers "$(printf '%s\n' "web|Up 2 hours|nginx" "old|Exited (0) 2 days ago|busybox" "db|Up 2 hours|postgres")"
  run_installer --creds "$CREDS_PATH"
  [ "$status" -eq 0 ]
  if [ -e "$R/.no-usr-fixtures" ]; then skip "no overlay file system here for fixture driver libraries"; fi
  # every device node there is, then nvidia-smi and the first copy found of each library
  assert_node_run "gpu=--device /dev/nvidia0 --device /dev/nvidia1 --device /dev/nvidiactl --device /dev/nvidia-modeset --device /dev/nvidia-uvm -v /usr/bin/nvidia-smi:/usr/bin/nvidia-smi:ro -v /usr/lib64/libnvidia-ml.so.1:/usr/lib64/libnvidia-ml.so.1:ro -v /usr/lib/x86_64-linux-gnu/libcuda.so.1:/usr/lib/x86_64-linux-gnu/libcuda.so.1:ro"
  calls apt-get | grep -q "install -y nvidia-container-toolkit"
  calls nvidia-ctk | grep -qx "nvidia-ctk runtime configure --runtime=docker"
  calls systemctl | grep -qx "systemctl restart docker"
  [[ $output == *"重启 Docker 会短暂打断这些正在跑的容器："$'\n'"  web"$'\n'"  db"$'\n'* ]]
  # the check inside a throwaway container uses all GPUs
  calls docker | grep -qx "docker run --rm --gpus all --entrypoint nvidia-smi kestrune-node:latest -L"
}

@test "the toolkit comes from each distribution's own packages, installed without a question" {
  local pm
  for pm in apt-get dnf yum pacman; do
    setup_root "toolkit-$pm"
    write_creds
    no_fixture docker.nvidia-runtime
    stub_off apt-get
    stub_on "$pm"
    run_installer --creds "$CREDS_PATH"
    [ "$status" -eq 0 ]
    calls "$pm" | grep -q " nvidia-container-toolkit"
    calls nvidia-ctk | grep -qx "nvidia-ctk runtime configure --runtime=docker"
    [ -n "$(node_run)" ]
  done
}

@test "nvidia-smi without device nodes stops" {
  no_fixture docker.nvidia-runtime
  rm -f "$R"/dev/nvidia*
  run_installer --creds "$CREDS_PATH"
  [ "$status" -eq 1 ]
  [[ $output == *"有 nvidia-smi 但找不到 /dev/nvidia* 设备节点，无法透传 GPU。"* ]]
}

@test "a toolkit that cannot be installed stops with the manual steps; NVIDIA's source is tried over HTTPS with 25 s limits" {
  no_fixture docker.nvidia-runtime
  fixture toolkit.missing
  run_installer --creds "$CREDS_PATH"
  [ "$status" -eq 1 ]
  [[ $output == *"错误：自动配置 GPU 运行时失败。常见原因："* ]]
  [[ $output == *"nvidia-ctk runtime configure --runtime=docker"* ]]
  calls curl | grep -q -- "--max-time 25 .*https://nvidia.github.io/libnvidia-container/gpgkey$"
  ! calls systemctl | grep -q restart
  [ -z "$(node_run)" ]
  save_log gpu-runtime-failed
}

@test "no GPU visible inside the container stops with the in-container message" {
  fixture docker.smi-empty
  run_installer --creds "$CREDS_PATH"
  [ "$status" -eq 1 ]
  [[ $output == *"容器里看不到 GPU（能起容器但 nvidia-smi 无输出）。请确认 nvidia-container-toolkit 生效并重启过 docker。"* ]]
  [ -z "$(node_run)" ]
  save_log gpu-check-failed
}

NVIDIA_FPR=C95B321B61E88C1809C4F759DDCAE044F796ECB0
MIRROR=https://mirrors.ustc.edu.cn/libnvidia-container

# web PAGE-URL CONTENT: what the stand-in curl downloads from that address.
web() { printf '%s\n' "$2" >"$R/fx/web/${1//\//%}"; }

@test "NVIDIA's repository key is used only with the pinned fingerprint, or without gpg only from NVIDIA" {
  local case_name gpg source key expect
  while read -r case_name gpg source key expect; do
    setup_root "key-$case_name"
    write_creds
    no_fixture docker.nvidia-runtime
    # the toolkit is in no package source until NVIDIA's is added
    fixture toolkit.missing
    fixture toolkit.from-repo
    mkdir -p "$R/etc/apt/sources.list.d"
    if [ "$gpg" = gpg ]; then stub_on gpg; fi
    case $source in nvidia) base=https://nvidia.github.io/libnvidia-container ;; *) base=$MIRROR ;; esac
    case $key in
      pinned) web "$base/gpgkey" "$(printf 'pub %s\nsub 0123456789ABCDEF0123456789ABCDEF01234567' "$NVIDIA_FPR")" ;;
      other) web "$base/gpgkey" "pub 89ABCDEF0123456789ABCDEF0123456789ABCDEF" ;;
      extra) web "$base/gpgkey" "$(printf 'pub %s\npub 89ABCDEF0123456789ABCDEF0123456789ABCDEF' "$NVIDIA_FPR")" ;;
    esac
    web "$base/stable/deb/nvidia-container-toolkit.list" "deb https://nvidia.github.io/libnvidia-container/stable/deb/\$(ARCH) /"
    run_installer --creds "$CREDS_PATH"
    if [ "$expect" = used ]; then
      [ "$status" -eq 0 ]
      grep -qx "deb \[signed-by=/usr/share/keyrings/nvidia-container-toolkit-keyring.[ag][sp][cg]\] $base/stable/deb/\$(ARCH) /" \
        "$R/etc/apt/sources.list.d/nvidia-container-toolkit.list"
    else
      [ "$status" -eq 1 ]
      [ ! -e "$R/etc/apt/sources.list.d/nvidia-container-toolkit.list" ]
      [[ $output == *"错误：自动配置 GPU 运行时失败"* ]]
    fi
  done <<'EOF'
mirror-pinned gpg mirror pinned used
nvidia-pinned gpg nvidia pinned used
mirror-other gpg mirror other refused
mirror-extra gpg mirror extra refused
nvidia-other gpg nvidia other refused
mirror-nogpg - mirror pinned refused
nvidia-nogpg - nvidia pinned used
EOF
}

@test "RHEL family: NVIDIA's repository from the mirror is checked with the verified key, not one the mirror names" {
  local key
  for key in pinned other; do
    setup_root "dnf-$key"
    write_creds
    no_fixture docker.nvidia-runtime
    fixture toolkit.missing
    fixture toolkit.from-repo
    stub_off apt-get
    stub_on dnf gpg
    mkdir -p "$R/etc/yum.repos.d"
    case $key in
      pinned) web "$MIRROR/gpgkey" "pub $NVIDIA_FPR" ;;
      other) web "$MIRROR/gpgkey" "pub 89ABCDEF0123456789ABCDEF0123456789ABCDEF" ;;
    esac
    web "$MIRROR/stable/rpm/nvidia-container-toolkit.repo" "$(printf '%s\n' "[nvidia-container-toolkit]" \
      "baseurl=https://nvidia.github.io/libnvidia-container/stable/rpm/\$basearch" "repo_gpgcheck=1" "gpgcheck=0" \
      "gpgkey=https://nvidia.github.io/libnvidia-container/gpgkey")"
    run_installer --creds "$CREDS_PATH"
    if [ "$key" = pinned ]; then
      [ "$status" -eq 0 ]
      diff -u <(printf '%s\n' "[nvidia-container-toolkit]" "baseurl=$MIRROR/stable/rpm/\$basearch" "repo_gpgcheck=1" "gpgcheck=0" \
        "gpgkey=file:///etc/pki/rpm-gpg/RPM-GPG-KEY-nvidia-container-toolkit") "$R/etc/yum.repos.d/nvidia-container-toolkit.repo"
      [ "$(cat "$R/etc/pki/rpm-gpg/RPM-GPG-KEY-nvidia-container-toolkit")" = "pub $NVIDIA_FPR" ]
    else
      [ "$status" -eq 1 ]
      [ ! -e "$R/etc/yum.repos.d/nvidia-container-toolkit.repo" ]
    fi
  done
}
