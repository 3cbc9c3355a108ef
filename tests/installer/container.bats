#!/usr/bin/env bats
# Host memory, the WSL2 quota, step 4/5 (storage, shared memory, mounts, the one
# docker run) and step 5/5 (checks and the log filter).

setup() {
  load helper
  setup_root
  write_creds
}

NODE_ID=c0ffee0123456789abcdef0123456789abcdef0123456789abcdef0123456789

@test "the node container runs with exactly the fixed arguments: no port, no privileges, no host network" {
  # other containers whose names contain the node's must not show as its status
  fixture docker.containers "$(printf '%s\n' "kestrune-node-old|Exited (0) 3 days ago|kestrune-node:1.3.0" "my-kestrune-node|Up 2 hours|nginx")"
  run_installer --creds "$CREDS_PATH"
  [ "$status" -eq 0 ]
  [ "$(node_run)" = "docker run -d --name kestrune-node --restart unless-stopped --gpus all --shm-size 32g --ulimit memlock=-1:-1 -v /home/kestrune-nodes:/data --env-file /etc/kestrune-node.env kestrune-node:latest" ]
  [ -d "$R/home/kestrune-nodes" ]
  [ "$(plain_output | sed -n '/^--- 容器状态/,/^---/p')" = "$(printf '%s\n' "--- 容器状态 ---" "  kestrune-node  Up 4 seconds  kestrune-node:latest" "--- 宿主端口映射 ---")" ]
  calls docker | grep -qx "docker rm -f kestrune-node"
  calls sleep | grep -qx "sleep 4"
  [[ $output == *"（空：宿主一个端口都没打开 ✅）"* ]]
  [ "$(cat "$R/fx/volume/hardware_ram_override")" = 96 ]
  [ ! -e "$R/fx/volume/hardware_mem_limit" ]
}

@test "the container's ID is left world-readable for the desktop client, only where containers run on this kernel" {
  run_installer --creds "$CREDS_PATH"
  [ "$status" -eq 0 ]
  [ "$(cat "$R/var/lib/kestrune/node.container")" = "$NODE_ID" ]
  [ "$(stat -c '%a %u' "$R/var/lib/kestrune/node.container")" = "644 0" ]
  [ "$(stat -c '%a %u' "$R/var/lib/kestrune")" = "755 0" ]
  [ -z "$(find "$R/var/lib/kestrune" "$R/tmp" -name '*.new' -o -name 'kestrune-marker.*')" ]

  # a reinstall whose container does not start leaves no stale ID behind
  fixture docker.run-fails
  run_installer --creds "$CREDS_PATH"
  [ "$status" -eq 125 ]
  [ ! -e "$R/var/lib/kestrune/node.container" ]

  local os
  for os in docker-desktop darwin; do
    setup_root "$os"
    write_creds
    case $os in
      docker-desktop) fixture docker.os "Docker Desktop" ;;
      darwin) fixture uname-s Darwin ;;
    esac
    run_installer --creds "$CREDS_PATH" --cpu
    [ "$status" -eq 0 ]
    [ ! -e "$R/var/lib/kestrune/node.container" ]
  done
}

@test "a failing docker run that nothing handles ends the script with docker's own status" {
  fixture docker.run-fails
  run_installer --creds "$CREDS_PATH"
  [ "$status" -eq 125 ]
  [[ $output == *"driver failed programming external connectivity"* ]]
  [[ $output != *"节点已上线"* ]]
}

@test "--data-dir is used when it can be created; an uncreatable one warns and falls back to the automatic choice" {
  run_installer --creds "$CREDS_PATH" --data-dir /srv/weights
  [ "$status" -eq 0 ]
  [ -d "$R/srv/weights" ]
  assert_node_run weights=/srv/weights:/data

  setup_root uncreatable
  write_creds
  touch "$R/notadir"
  run_installer --creds "$CREDS_PATH" --data-dir /notadir/weights
  [ "$status" -eq 0 ]
  [[ $output == *"建不了 --data-dir 指定的目录 /notadir/weights，改为自动选盘"* ]]
  assert_node_run
}

@test "an automatically chosen weight folder that cannot be created warns with the reason and falls back to the volume" {
  touch "$R/home/kestrune-nodes"
  run_installer --creds "$CREDS_PATH"
  [ "$status" -eq 0 ]
  [[ $(plain_output) == *"⚠️ 建不了自动选的权重目录 /home/kestrune-nodes（File exists），权重放进 Docker 卷 kestrune-merrow；可用 --data-dir 指定别的盘"* ]]
  assert_node_run weights=kestrune-merrow:/data
}

@test "weight storage: the tier's need decides between the largest disk's folder and the volume" {
  local tier free need expect
  while read -r tier free need expect; do
    setup_root "$tier-$free"
    write_creds "KESTRUNE_QUANT=$tier"
    disk /home "$free" /home
    run_installer --creds "$CREDS_PATH"
    [ "$status" -eq 0 ]
    node_run | grep -q -- "-v $expect:/data "
    if [ "$expect" = kestrune-merrow ]; then
      [[ $output == *"没有找到剩余空间 ≥ ${need}GB 的磁盘"*"--data-dir"* ]]
    else
      [[ $output != *"没有找到剩余空间"* ]]
    fi
  done <<'EOF'
IQ3_S 99 100 kestrune-merrow
IQ3_S 100 100 /home/kestrune-nodes
iq3_xxs 94 95 kestrune-merrow
IQ2_XS 89 90 kestrune-merrow
Q2_0 90 90 /home/kestrune-nodes
coder 89 90 kestrune-merrow
Q4_K_M 79 80 kestrune-merrow
Q4_K_M 80 80 /home/kestrune-nodes
EOF
}

@test "weight storage: the largest candidate wins, a tie keeps the earlier one, Docker's own disk counts" {
  local case_name expect
  while read -r case_name expect; do
    setup_root "$case_name"
    write_creds
    mkdir -p "$R/data" "$R/mnt/data"
    case $case_name in
      tie) disk /data 300 /data ;;
      mnt) disk /mnt/data 400 /mnt/data ;;
      docker-root)
        disk /var/lib/docker 0 /var
        mkdir -p "$R/var"
        disk /var 500 /var
        ;;
      slash)
        rm -rf "$R/home" "$R/data" "$R/mnt" "$R/opt" "$R/var/lib/docker"
        disk / 120 /
        ;;
    esac
    run_installer --creds "$CREDS_PATH"
    [ "$status" -eq 0 ]
    node_run | grep -q -- "-v $expect:/data "
  done <<'EOF'
tie /data/kestrune-nodes
mnt /mnt/data/kestrune-nodes
docker-root /var/kestrune-nodes
slash /kestrune-nodes
EOF
}

@test "shared memory: half the host, capped by the container's view and by 32; --shm-size wins" {
  local host view expect
  while read -r host view expect; do
    setup_root "shm-$host-$view"
    write_creds
    printf 'MemTotal:       %d kB\n' $((host * 1048576)) >"$R/proc/meminfo"
    fixture docker.container-mem "$view"
    run_installer --creds "$CREDS_PATH"
    [ "$status" -eq 0 ]
    assert_node_run "shm=$expect"
    [[ $output == *"  共享内存：$expect"* ]]
  done <<'EOF'
96 40 30g
128 128 32g
16 16 8g
1 1 1g
8 unknown 4g
EOF
  setup_root shm-given
  write_creds
  run_installer --creds "$CREDS_PATH" --shm-size 12g
  assert_node_run shm=12g
}

@test "extra mounts whose host path exists are added, the others skipped with a warning" {
  mkdir -p "$R/srv/models"
  run_installer --creds "$CREDS_PATH" --mount /srv/models:/models:ro --mount /nope:/x
  [ "$status" -eq 0 ]
  assert_node_run "extra=-v /srv/models:/models:ro"
  [[ $output == *"跳过挂载 /nope:/x"* ]]
}

@test "the container log shown never names a model or tier" {
  fixture docker.logs "$(printf '%s\n' \
    "frpc: login to server success" \
    "loading Qwen3-235B weights" \
    "quant=iq2_xs ready" \
    "model file x.GGUF mapped" \
    "shard 3.safetensors" \
    "deepseek-coder tokenizer" \
    "tier Q2_0 selected" \
    "proxy listening on 127.0.0.1:1930")"
  run_installer --creds "$CREDS_PATH"
  [ "$status" -eq 0 ]
  local shown
  shown=$(plain_output | sed -n '/^--- 容器日志/,/^$/p')
  [ "$shown" = "$(printf '%s\n' "--- 容器日志（最近 25 行）---" "  frpc: login to server success" "  proxy listening on 127.0.0.1:1930")" ]
}

@test "the check shows the container log's last 25 lines, filtered after they are taken" {
  local i lines=()
  for i in $(seq 1 40); do lines+=("log line $i"); done
  lines[29]="line 30 loads Qwen3"
  fixture docker.logs "$(printf '%s\n' "${lines[@]}")"
  run_installer --creds "$CREDS_PATH"
  [ "$status" -eq 0 ]
  local want=("--- 容器日志（最近 25 行）---")
  for i in $(seq 16 40); do [ "$i" = 30 ] || want+=("  log line $i"); done
  diff -u <(printf '%s\n' "${want[@]}") <(plain_output | sed -n '/^--- 容器日志/,/^$/p' | sed '/^$/d')
}

@test "a failed write of the memory file warns and the install goes on" {
  fixture docker.volume-write-fails
  run_installer --creds "$CREDS_PATH"
  [ "$status" -eq 0 ]
  [[ $output == *"写不进 /data/hardware_ram_override"* ]]
  [ -n "$(node_run)" ]
}

wsl_machine() {
  fixture uname-r "5.15.153.1-microsoft-standard-WSL2"
  printf 'MemTotal:       %d kB\n' $((31 * 1048576)) >"$R/proc/meminfo"
  stub_on powershell.exe wsl.exe
  fixture win-mem-bytes $((64 * 1073741824))
  fixture win-home 'C:\Users\bob'
  mkdir -p "$R/mnt/c/Users/bob"
}

@test "WSL2 with a quota far below the machine: .wslconfig raised to 90 %, WSL shut down, status 0" {
  wsl_machine
  printf '%s\n' "[wsl2]" "processors=8" "memory=16GB" "[experimental]" "autoMemoryReclaim=gradual" \
    >"$R/mnt/c/Users/bob/.wslconfig"
  run_installer --creds "$CREDS_PATH"
  [ "$status" -eq 0 ]
  diff -u <(printf '%s\n' "[wsl2]" "processors=8" "memory=57GB" "[experimental]" "autoMemoryReclaim=gradual") \
    "$R/mnt/c/Users/bob/.wslconfig"
  [ "$(cat "$R/fx/volume/hardware_ram_override")" = 64 ]
  [ "$(cat "$R/fx/volume/hardware_mem_limit")" = 31 ]
  calls wsl.exe | grep -qx "wsl.exe --shutdown"
  [ -z "$(node_run)" ]
  [ -e "$R/etc/kestrune-node.env" ]
  save_log wsl-restart
}

@test "WSL2: the quota settles: the run after WSL's restart installs, whatever the kernel keeps back" {
  local host seen want
  while read -r host seen want; do
    setup_root "settled-$host"
    write_creds
    wsl_machine
    fixture win-mem-bytes $((host * 1073741824))
    # what Linux inside WSL reports after the restart with memory=<want>GB
    printf 'MemTotal:       %d kB\n' $((seen * 1048576 + 524288)) >"$R/proc/meminfo"
    printf '%s\n' "[wsl2]" "memory=${want}GB" >"$R/mnt/c/Users/bob/.wslconfig"
    run_installer --creds "$CREDS_PATH"
    [ "$status" -eq 0 ]
    [ "$(cat "$R/mnt/c/Users/bob/.wslconfig")" = "$(printf '%s\n' "[wsl2]" "memory=${want}GB")" ]
    [ -z "$(calls wsl.exe)" ]
    [[ $output != *"配额应调到"* ]]
    assert_node_run "shm=$((host / 2 > 32 ? 32 : host / 2))g"
    [ "$(cat "$R/fx/volume/hardware_mem_limit")" = "$seen" ]
  done <<'EOF'
64 56 57
24 20 21
256 226 230
EOF
}

@test "WSL2: a .wslconfig that already asks for the quota is not rewritten before WSL restarts" {
  wsl_machine
  printf '%s\n' "[wsl2]" "memory = 58368MB" >"$R/mnt/c/Users/bob/.wslconfig"
  run_installer --creds "$CREDS_PATH"
  [ "$status" -eq 0 ]
  [ "$(cat "$R/mnt/c/Users/bob/.wslconfig")" = "$(printf '%s\n' "[wsl2]" "memory = 58368MB")" ]
  [ -z "$(calls wsl.exe)" ]
  [[ $output == *"已经写着 memory=57GB"*"wsl --shutdown"* ]]
  [ -n "$(node_run)" ]
}

@test "WSL2 .wslconfig: the section is added when missing, a small machine leaves Windows 2 GiB, a dry run writes nothing" {
  wsl_machine
  printf '%s\n' "[experimental]" "sparseVhd=true" >"$R/mnt/c/Users/bob/.wslconfig"
  run_installer --creds "$CREDS_PATH"
  [ "$status" -eq 0 ]
  diff -u <(printf '%s\n' "[experimental]" "sparseVhd=true" "[wsl2]" "memory=57GB") "$R/mnt/c/Users/bob/.wslconfig"

  setup_root small
  write_creds
  wsl_machine
  printf 'MemTotal:       %d kB\n' $((1 * 1048576)) >"$R/proc/meminfo"
  fixture win-mem-bytes $((5 * 1073741824))
  run_installer --creds "$CREDS_PATH"
  [ "$(cat "$R/mnt/c/Users/bob/.wslconfig")" = "$(printf '%s\n' "[wsl2]" "memory=3GB")" ]

  setup_root dry-run
  write_creds
  wsl_machine
  installer_env KESTRUNE_WSL_TUNE_DRYRUN=1
  run_installer --creds "$CREDS_PATH"
  [ "$status" -eq 0 ]
  [ ! -e "$R/mnt/c/Users/bob/.wslconfig" ]
  [[ $output == *"memory=57GB"* ]]
  [ -z "$(calls wsl.exe)" ]
  [ -n "$(node_run)" ]
}

@test "WSL2 without a reachable Windows user folder: manual steps as warnings, the install goes on" {
  wsl_machine
  no_fixture win-home
  run_installer --creds "$CREDS_PATH"
  [ "$status" -eq 0 ]
  [[ $output == *"memory=57GB"*"wsl --shutdown"* ]]
  [ -n "$(node_run)" ]
}
