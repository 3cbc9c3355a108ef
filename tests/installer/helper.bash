#!/usr/bin/env bash
# Shared set-up for the node installer's bats tests (loaded with `load helper`).
#
# Every run of the installer happens in its own private root file system
# (enter-root.sh inside `unshare -m`), built in the test's temporary folder:
#   $R/etc, $R/data, $R/dev, $R/proc, ...   what the installer sees as /etc, ...
#   $R/stubs     stand-in commands (symlinks to stub.sh); first on PATH
#   $R/tools     the few real tools the script may use (bash, awk, sed, ...)
#   $R/fx        fixtures the stand-ins answer from
#   $R/calls     all.log: every stand-in call, one line each
#   $R/out.log   the installer's standard output and error, as the runner sees it
# No other command is on PATH, so nothing can reach the machine's own package
# manager, Docker or network.

# Alphanumeric on purpose: a leak shows verbatim in the output and call logs.
SECRET_KEY="SKsupply7f3a9c0d"
SECRET_TOKEN="FRPtok81e2d44b"

INSTALLER_SRC="$BATS_TEST_DIRNAME/../../src/install/installers/node-install.sh"
LOG_DIR="$BATS_TEST_DIRNAME/../data/installer-out"
CREDS_PATH=/root/.kestrune/kestrune-creds-test.env

DEFAULT_STUBS="docker nvidia-smi systemctl apt-get curl sudo uname id df sleep hostname"
REAL_TOOLS="bash sh env cat cp mv rm ln mkdir chmod mktemp install awk sed grep tr head tail tee
cut sort dirname basename touch"

# The parts of a private root that every test shares, built once per file.
_root_template() {
  local tpl=$BATS_FILE_TMPDIR/root-template t
  if [ ! -d "$tpl" ]; then
    if ! unshare -m true; then
      echo "these tests need 'unshare -m' (root with mount rights) to give the installer a private root" >&2
      return 1
    fi
    mkdir -p "$tpl"/{etc,tmp,root/.kestrune,dev,proc,home,opt,var/lib/docker,usr,usr-fixtures,run/systemd/system}
    mkdir -p "$tpl"/{stubs,tools,fx/images,fx/df,fx/volume,fx/containers,fx/web,calls}
    chmod 1777 "$tpl/tmp"
    touch "$tpl/dev/null" "$tpl/calls/all.log"
    cp "$INSTALLER_SRC" "$tpl/node-install.sh"
    cp "$BATS_TEST_DIRNAME/stub.sh" "$tpl/stubs/.stub"
    chmod 755 "$tpl/stubs/.stub"
    for t in $REAL_TOOLS; do
      ln -s "$(readlink -f "$(command -v "$t")")" "$tpl/tools/$t"
    done
    for t in $DEFAULT_STUBS; do ln -s .stub "$tpl/stubs/$t"; done
  fi
  printf '%s' "$tpl"
}

# setup_root [NAME]: a fresh private root (a test with a table of cases makes
# one per case).
setup_root() {
  R=$BATS_TEST_TMPDIR/${1:-root}
  cp -a "$(_root_template)" "$R"

  # A healthy Linux GPU machine: 96 GiB, one card with the NVIDIA runtime,
  # the wanted image (1.4.2) already local, 300 GiB free on /home.
  printf 'MemTotal:       %d kB\n' $((96 * 1048576)) >"$R/proc/meminfo"
  touch "$R/dev/nvidia0" "$R/dev/nvidiactl" "$R/dev/nvidia-uvm"
  touch "$R/fx/docker.nvidia-runtime"
  fixture curl.redirect "https://cdn.example.net/node/kestrune-node-1.4.2.tar.gz"
  image_local kestrune-node:latest 1.4.2
  disk /home 300 /home
  disk / 40 /
}

stub_on() {
  local n
  for n in "$@"; do ln -sf .stub "$R/stubs/$n"; done
}

stub_off() {
  local n
  for n in "$@"; do rm -f "$R/stubs/$n"; done
}

# fixture NAME [CONTENT]: a fixture file; without CONTENT an empty marker.
fixture() {
  if [ "$#" -ge 2 ]; then printf '%s\n' "$2" >"$R/fx/$1"; else : >"$R/fx/$1"; fi
}

no_fixture() { rm -f "$R/fx/$1"; }

# image_local REF [LABEL]: an image in the stand-in Docker's store.
image_local() { printf '%s' "${2-}" >"$R/fx/images/${1//\//%}"; }
image_gone() { rm -f "$R/fx/images/${1//\//%}"; }
has_image() { [ -e "$R/fx/images/${1//\//%}" ]; }

# disk PATH FREE_GIB MOUNT: what df says about PATH.
disk() { printf '%s %s\n' "$2" "$3" >"$R/fx/df/${1//\//%}"; }

installer_env() { printf '%s\n' "$@" >>"$R/env"; }

# A user id and group no account on the machine has.
TEST_UID=54321

# as_user: the next runs are by an ordinary user (bob, TEST_UID) with the home
# /home/bob, not by root. Their sudo becomes root through a set-user-ID copy
# of setpriv that only TEST_UID's group may run, inside the test's own folder.
as_user() {
  mkdir -p "$R/home/bob" "$R/priv"
  chown "$TEST_UID:$TEST_UID" "$R/home/bob"
  printf '%s\n' "root:x:0:0:root:/root:/bin/bash" "bob:x:$TEST_UID:$TEST_UID:Bob:/home/bob:/bin/bash" >"$R/etc/passwd"
  # the stand-ins record calls and keep their state here, as either user
  chmod -R a+rwX "$R/fx" "$R/calls"
  chmod 1777 "$R/calls" "$R/fx" "$R/fx/containers" "$R/fx/volume" "$R/fx/images"
  chmod o+rx "$R/root" "$R/root/.kestrune"
  cp "$(command -v setpriv)" "$R/priv/setpriv"
  chown "0:$TEST_UID" "$R/priv" "$R/priv/setpriv"
  chmod 0750 "$R/priv"
  chmod 4750 "$R/priv/setpriv"
  echo bob >"$R/fx/sudo-user"
  touch "$R/.as-user"
}

# write_creds [KEY=value ...]: the client's credentials file with its eight
# keys; arguments replace single values.
write_creds() {
  local -a lines=(
    "KESTRUNE_CENTER_HOST=center.example.net"
    "KESTRUNE_API=https://center.example.net"
    "KESTRUNE_SUPPLY_KEY=$SECRET_KEY"
    "KESTRUNE_FRP_TOKEN=$SECRET_TOKEN"
    "KESTRUNE_IMAGE=kestrune-node:latest"
    "KESTRUNE_QUANT=IQ2_XS"
    "KESTRUNE_CONTEXT=65536"
    "KESTRUNE_NODE_NAME=rig-01"
  )
  local kv i
  for kv in "$@"; do
    for i in "${!lines[@]}"; do
      if [ "${lines[$i]%%=*}" = "${kv%%=*}" ]; then lines[i]=$kv; fi
    done
  done
  printf '%s\n' "${lines[@]}" >"$R$CREDS_PATH"
  chmod 600 "$R$CREDS_PATH"
}

# An environment file left by an earlier install.
write_prev_env() {
  printf '%s\n' \
    "KESTRUNE_CENTER=https://prev.example.net" \
    "KESTRUNE_CENTER_HOST=prev.example.net" \
    "KESTRUNE_FRP_PORT=7000" \
    "KESTRUNE_SUPPLY_KEY=$SECRET_KEY" \
    "KESTRUNE_FRP_TOKEN=$SECRET_TOKEN" \
    "KESTRUNE_LOCAL_PORT=1930" \
    "KESTRUNE_NAME=${1:-old-rig}" \
    "KESTRUNE_QUANT=IQ3_S" \
    "KESTRUNE_CONTEXT=32768" \
    "KESTRUNE_SLOTS=4" \
    "KESTRUNE_IDLE_DETECT=on" \
    "KESTRUNE_ENGINE_CMD=" >"$R/etc/kestrune-node.env"
  chmod 600 "$R/etc/kestrune-node.env"
}

_enter() {
  unshare -m bash "$BATS_TEST_DIRNAME/enter-root.sh" "$R" "$@"
}

# run_installer ARGS...: one run; sets status and output (standard output and
# error interleaved, as in the runner's log) and checks what every run must keep.
# shellcheck disable=SC2034  # status and output are read by the tests
run_installer() {
  status=0
  _enter "$@" >"$R/out.log" 2>&1 || status=$?
  output=$(cat "$R/out.log")
  assert_run_hygiene
}

# run_installer_split ARGS...: the same with the two streams kept apart in
# stdout_text and stderr_text.
# shellcheck disable=SC2034  # the results are read by the tests
run_installer_split() {
  status=0
  _enter "$@" >"$R/out.stdout" 2>"$R/out.stderr" || status=$?
  stdout_text=$(cat "$R/out.stdout")
  stderr_text=$(cat "$R/out.stderr")
  cat "$R/out.stdout" "$R/out.stderr" >"$R/out.log"
  output=$(cat "$R/out.log")
  assert_run_hygiene
}

# Secrets never in the output nor on any command line; every download
# HTTPS-only (plain http only to loopback), certificate checks on, with a time
# limit; no throwaway container left behind.
assert_run_hygiene() {
  local f line
  for f in "$R/out.log" "$R/calls/all.log"; do
    if grep -F -e "$SECRET_KEY" -e "$SECRET_TOKEN" "$f"; then
      echo "a secret leaked into ${f##*/}" >&2
      return 1
    fi
  done
  for f in "$R"/fx/containers/*; do
    case $f in */kestrune-node | *'/*') ;; *)
      echo "container left behind: ${f##*/} ($(cat "$f"))" >&2
      return 1
      ;;
    esac
  done
  while IFS= read -r line; do
    case " $line " in
      *" -k "* | *" --insecure "*)
        echo "unsafe download: $line" >&2
        return 1
        ;;
      *" --proto =http "*)
        local url=${line##* } re='^http://(127\.0\.0\.1|localhost|\[::1\]):[0-9]+/node/claim$'
        if ! [[ ${url//\\/} =~ $re ]]; then
          echo "plain http beyond loopback: $line" >&2
          return 1
        fi
        ;;
      *" --proto =https "*" https://"*)
        case " $line " in *"http://"*)
          echo "unsafe download: $line" >&2
          return 1
          ;;
        esac
        ;;
      *)
        echo "download not held to HTTPS: $line" >&2
        return 1
        ;;
    esac
    case $line in
      *" --max-time "*) ;;
      *)
        echo "download without a time limit: $line" >&2
        return 1
        ;;
    esac
  done < <(grep '^curl ' "$R/calls/all.log" || true)
}

# calls NAME: the recorded calls of one stand-in, one per line.
calls() { grep "^$1 " "$R/calls/all.log" || true; }

# The output without colour sequences.
plain_output() { sed 's/\x1b\[[0-9;]*[a-zA-Z]//g' "$R/out.log"; }

# The one detached `docker run` of the node container.
node_run() { calls docker | grep '^docker run -d ' || true; }

# expected_run [ARG...]: the whole node `docker run` line with the fixed
# arguments around ARG... (GPU, platform, shared memory, mounts, env file as
# the path needs them), for comparing with node_run.
expected_run() {
  local gpu="--gpus all" plat="" shm="32g" weights="/home/kestrune-nodes:/data" extra="" envf=/etc/kestrune-node.env
  local kv
  for kv in "$@"; do
    case $kv in
      gpu=*) gpu=${kv#gpu=} ;;
      plat=*) plat=${kv#plat=} ;;
      shm=*) shm=${kv#shm=} ;;
      weights=*) weights=${kv#weights=} ;;
      extra=*) extra=${kv#extra=} ;;
      envf=*) envf=${kv#envf=} ;;
    esac
  done
  printf 'docker run -d --name kestrune-node --restart unless-stopped %s--shm-size %s --ulimit memlock=-1:-1 -v %s %s--env-file %s kestrune-node:latest\n' \
    "${gpu:+$gpu }${plat:+$plat }" "$shm" "$weights" "${extra:+$extra }" "$envf"
}

# assert_node_run [ARG...]: the node container ran with exactly that line.
assert_node_run() {
  diff -u <(expected_run "$@") <(node_run)
}

env_file() { cat "$R/etc/kestrune-node.env"; }

# save_log NAME: the captured output is the reference log tests/data/installer-out/NAME.log,
# which the runner's own tests feed to stageOf/diagnose. It must match what the script prints
# now; KESTRUNE_UPDATE_LOGS=1 rewrites it instead.
save_log() {
  local ref="$LOG_DIR/$1.log"
  if [ -n "${KESTRUNE_UPDATE_LOGS-}" ]; then
    mkdir -p "$LOG_DIR"
    cp "$R/out.log" "$ref"
    return 0
  fi
  if ! diff -u "$ref" "$R/out.log"; then
    echo "reference log $1.log is out of date (KESTRUNE_UPDATE_LOGS=1 bats tests/installer)" >&2
    return 1
  fi
}

# The installer's output read through the runner's stage and diagnosis tables
# (byte-wise, as the runner compares and cuts texts).
# runner_view FILE STATUS prints three fields separated by tabs: the stage
# stageOf gives, the text diagnose gives, and the failure reason the runner
# records for that exit status (diagnosis, else the "step K" text).
runner_view() {
  LC_ALL=C awk -v status="$2" '
    function has(s, m) { return index(s, m) > 0 }
    {
      gsub(/\033\[[0-9;]*[a-zA-Z]/, "")
      t = $0
      sub(/^[ \t\r]+/, "", t); sub(/[ \t\r]+$/, "", t)
      line[NR] = t
      if (t != "") { nonblank++; last = t }
      if (has(t, "0/5 读入凭据")) stage = "读取凭据"
      else if (has(t, "1/5 环境检查")) stage = "硬件体检"
      else if (has(t, "下载 WSL 基础系统")) stage = "下载 WSL 基础系统"
      else if (has(t, "导入 WSL 发行版")) stage = "导入 WSL 发行版"
      else if (has(t, "配置 Docker 引擎")) stage = "安装 Docker 引擎"
      else if (has(t, "取镜像") || has(t, "下载离线包")) stage = "下载镜像"
      else if (has(t, "正在导入")) stage = "导入镜像"
      else if (has(t, "写节点配置")) stage = "写配置"
      else if (has(t, "起容器")) stage = "启动容器"
      else if (has(t, "5/5 检查")) stage = "自检"
    }
    END {
      if (stage == "") stage = "准备中"
      diag = ""
      for (i = NR; i >= 1 && diag == ""; i--) {
        s = line[i]
        if (s == "") continue
        if (has(s, "WSL2 虚拟机")) diag = "Docker 装好了，但这台机器开不了 WSL2 —— 硬件虚拟化没开（进 BIOS 打开 VT-x/AMD-V）"
        else if (has(s, "装不了 Docker")) diag = "这台机器装不了 Docker，需要开启硬件虚拟化或换支持嵌套虚拟化的机器"
        else if (has(s, "C 盘只剩")) diag = "C 盘空间不够装 Docker（至少需要 20GB）"
        else if (has(s, "下载 Docker Desktop") && has(s, "失败")) diag = "Docker 安装包下载失败，检查网络后重试"
        else if (has(s, "没装 Docker")) diag = "这台机器没有 Docker（Windows 上要靠 Docker Desktop + WSL2）"
        else if (has(s, "没有检测到 NVIDIA 显卡")) diag = "这台机器没有检测到 NVIDIA 显卡，无法提供算力"
        else if (has(s, "需要重启")) diag = "需要重启一次电脑才能继续（WSL2 系统功能刚启用）"
        else if (has(s, "拉取镜像失败")) diag = "镜像拉取失败，请检查网络后重试"
        else if (has(s, "缺少 GPU 运行时")) diag = "Docker 还不会用显卡，需要先在 WSL2 里装一次 GPU 运行时"
        else if (has(s, "虚拟机平台") || has(s, "BIOS")) diag = "请在 BIOS 里开启虚拟化（VT-x/AMD-V），Docker 才能运行"
      }
      reason = ""
      if (status != 0) {
        if (diag != "") reason = diag
        else if (nonblank > 0) {
          if (length(last) > 300) last = substr(last, 1, 300) "…"
          reason = "安装在第 " nonblank " 步附近失败：" last
        }
        else reason = "安装失败（退出码 " status "），日志区没有更多线索"
      }
      printf "%s\t%s\t%s\n", stage, diag, reason
    }' "$1"
}
