#!/usr/bin/env bash
# Kestrune node installer, all-container mode (全容器模式).
#
# Turns this machine into a Kestrune node. Everything that serves the platform
# (the frpc tunnel client, the node proxy, the inference engine) runs inside one
# container. Rules this script keeps in every step:
#   - No process or code of the platform stays on the host outside the container.
#   - No channel that downloads a script from a server and runs it as root; the
#     script only starts and stops its own fixed container.
#   - The container publishes no host port, is not privileged and does not use
#     the host's network.
#   - Afterwards the host holds only Docker, the weight storage, the container
#     and one environment file.
#
# Secrets (supply key, tunnel token) are never printed and never put on a
# command line: Docker gets them only through --env-file. The credentials file
# and earlier environment files are read as plain KEY=value data, never as code.
#
# Usage: bash node-install.sh --creds FILE [--no-idle-detect]
#        bash node-install.sh --claim CODE
#        bash node-install.sh --uninstall
#
# Written for bash 3.2 and later: macOS runs it with /bin/bash.

set -euo pipefail

# ---------------------------------------------------------------------------
# Settings and fixed names
# ---------------------------------------------------------------------------

DEFAULT_CENTER="https://center.kestrune.com"
CONTAINER="kestrune-node"
VOLUME="kestrune-merrow"
IMAGE_REPO="kestrune-node"
VERSION_LABEL="org.kestrune.version"
PACKAGE_PATH="/download/kestrune-node.tar.gz"
DOCKER_INSTALL_PAGE="https://docs.docker.com/engine/install/"
DOCKER_DESKTOP_PAGE="https://www.docker.com/products/docker-desktop/"
REGISTRY_MIRRORS='"https://docker.m.daocloud.io", "https://mirror.ccs.tencentyun.com"'
NVIDIA_REPOS="https://nvidia.github.io/libnvidia-container https://mirrors.ustc.edu.cn/libnvidia-container"
# The signing key of NVIDIA's container toolkit repository. A mirror serves the
# packages and may serve the key too, so the key is only used when its primary
# key carries this fingerprint.
NVIDIA_KEY_FPR="C95B321B61E88C1809C4F759DDCAE044F796ECB0"
# Where the node container's ID is kept for the desktop client, which may not
# talk to Docker: root-owned, readable by everyone, one line (the full ID).
MARKER_DIR="/var/lib/kestrune"
MARKER_FILE="$MARKER_DIR/node.container"
# Model names and tier identifiers are the platform's business: never show them.
LOG_FILTER='Qwen|qwen|IQ2_|IQ3_|Q2_0|Coder|GGUF|gguf|safetensors'

# Options and their defaults.
CREDS=""
CLAIM=""
CENTER_HOST=""
API=""
SUPPLY_KEY=""
FRP_TOKEN=""
IMAGE="kestrune-node:latest"
IMAGE_URL=""
MODEL="IQ2_XS"
LOCAL_PORT="1930"
CONTEXT="131072"
GPU=""
CPU_MODE=0
SHM_SIZE=""
DATA_DIR=""
NAME=""
MOUNTS=()
ENGINE_CMD=""
NO_DOCKER_INSTALL=0
IDLE_DETECT="on"
UNINSTALL=0

# Worked out along the way.
OS=""
ENVF=""
SUDO=""          # "sudo" when commands need elevation, else empty
DOCKER_SUDO=0    # 1 when docker itself must run through sudo
GPU_ARGS=()
PLATFORM_ARGS=()
EXTRA_MOUNTS=()
WEIGHTS=""
SHM=""
HOST_MEM=0
WSL_QUOTA=0
IS_WSL=0
ENV_TMP=""
PKG_DIR=""

# ---------------------------------------------------------------------------
# Output
# ---------------------------------------------------------------------------

hdr() { printf '\n\033[1;36m==> %s\033[0m\n' "$1"; }
warn() { printf '\033[1;33m%s\033[0m\n' "$1" >&2; }
die() {
  printf '\033[1;31m错误：%s\033[0m\n' "$1" >&2
  exit 1
}
indent() { sed 's/^/  /'; }

cleanup() {
  if [ -n "$ENV_TMP" ]; then rm -f -- "$ENV_TMP"; fi
  if [ -n "$PKG_DIR" ]; then rm -rf -- "$PKG_DIR"; fi
}
trap cleanup EXIT

# ---------------------------------------------------------------------------
# Small helpers
# ---------------------------------------------------------------------------

as_root() {
  if [ -n "$SUDO" ]; then sudo "$@"; else "$@"; fi
}

# Try as the invoking user first, so files in the user's own folders stay theirs.
# Without elevation to retry with, the first attempt's error is the answer.
try_then_root() {
  local err
  { err=$("$@" 2>&1 1>&3 3>&-); } 3>&1 && return 0
  if [ -z "$SUDO" ]; then
    if [ -n "$err" ]; then printf '%s\n' "$err" >&2; fi
    return 1
  fi
  sudo "$@"
}

dk() {
  if [ "$DOCKER_SUDO" = 1 ]; then sudo docker "$@"; else docker "$@"; fi
}

have() { command -v "$1" >/dev/null 2>&1; }

docker_up() { dk info >/dev/null 2>&1; }

# Up to 30 tries, 2 s apart.
wait_docker() {
  local i=0
  while [ "$i" -lt 30 ]; do
    sleep 2
    if docker_up; then return 0; fi
    i=$((i + 1))
  done
  return 1
}

host_name() {
  hostname 2>/dev/null || uname -n
}

is_number() {
  case ${1-} in '' | *[!0-9]*) return 1 ;; *) return 0 ;; esac
}

upper() { printf '%s' "$1" | tr '[:lower:]' '[:upper:]'; }

# A JSON string literal for a text.
json_str() {
  local s
  s=$(printf '%s' "$1" | tr -d '\000-\010\013\014\016-\037')
  s=${s//\\/\\\\}
  s=${s//\"/\\\"}
  s=${s//$'\t'/\\t}
  s=${s//$'\n'/\\n}
  s=${s//$'\r'/\\r}
  printf '"%s"' "$s"
}

json_unescape() {
  local s=$1 out="" hex ch
  while :; do
    case $s in
      *\\*)
        out=$out${s%%\\*}
        s=${s#*\\}
        case $s in
          n*) out=$out$'\n' ;;
          t*) out=$out$'\t' ;;
          r*) out=$out$'\r' ;;
          b* | f*) ;;
          u????*)
            hex=${s:1:4}
            case $hex in
              00[0-7][0-9a-fA-F])
                printf -v ch '%b' "\\x${hex:2}"
                out=$out$ch
                ;;
              *) out="$out\\u$hex" ;;
            esac
            s=${s:4}
            ;;
          ?*) out=$out${s:0:1} ;;
        esac
        s=${s:1}
        ;;
      *)
        out=$out$s
        break
        ;;
    esac
  done
  printf '%s' "$out"
}

# The text of "key" in a flat JSON object (empty when absent).
json_get() {
  local re='"'$1'"[[:space:]]*:[[:space:]]*"(([^"\\]|\\.)*)"'
  if [[ $2 =~ $re ]]; then json_unescape "${BASH_REMATCH[1]}"; fi
}

# A number under "key" (bare or quoted; empty when absent).
json_num() {
  local re='"'$1'"[[:space:]]*:[[:space:]]*"?([0-9]+)'
  if [[ $2 =~ $re ]]; then printf '%s' "${BASH_REMATCH[1]}"; fi
}

# ---------------------------------------------------------------------------
# KEY=value files (credentials file, earlier environment file)
# ---------------------------------------------------------------------------
#
# Each line is split at the first "="; the rest is the value, taken literally.
# Only the keys below are kept, each in its own KV_<key> variable, so nothing
# from the file ever becomes code or a variable name of its choosing.

KNOWN_KEYS="KESTRUNE_CENTER_HOST KESTRUNE_API KESTRUNE_CENTER KESTRUNE_SUPPLY_KEY
KESTRUNE_FRP_TOKEN KESTRUNE_IMAGE KESTRUNE_IMAGE_URL KESTRUNE_QUANT KESTRUNE_CONTEXT
KESTRUNE_NODE_NAME KESTRUNE_NAME KESTRUNE_LOCAL_PORT"

kv_clear() {
  local k
  for k in $KNOWN_KEYS; do unset "KV_$k"; done
}

kv_line() {
  local key=${1%%=*}
  [ "$key" != "$1" ] || return 0
  case $key in
    KESTRUNE_CENTER_HOST | KESTRUNE_API | KESTRUNE_CENTER | KESTRUNE_SUPPLY_KEY | \
      KESTRUNE_FRP_TOKEN | KESTRUNE_IMAGE | KESTRUNE_IMAGE_URL | KESTRUNE_QUANT | \
      KESTRUNE_CONTEXT | KESTRUNE_NODE_NAME | KESTRUNE_NAME | KESTRUNE_LOCAL_PORT)
      printf -v "KV_$key" '%s' "${1#*=}"
      ;;
  esac
}

# Lines are read byte-wise (LC_ALL=C): in a UTF-8 locale bash's read takes a
# line break after an unfinished multibyte sequence as part of the character
# and joins the next line to the value.
read_kv_file() {
  local line LC_ALL=C
  kv_clear
  while IFS= read -r line || [ -n "$line" ]; do kv_line "$line"; done <"$1"
}

read_kv_text() {
  local line LC_ALL=C
  kv_clear
  while IFS= read -r line || [ -n "$line" ]; do kv_line "$line"; done <<<"$1"
}

# take VAR KEY: set VAR to the file's value for KEY (or, when the file lacks
# the key, the environment variable KEY) unless that value is empty.
take() {
  local var=$1 key=$2 kvname="KV_$2" val
  if [ -n "${!kvname+x}" ]; then val=${!kvname}; else val=${!key-}; fi
  if [ -n "$val" ]; then printf -v "$var" '%s' "$val"; fi
}

# ---------------------------------------------------------------------------
# Start-up: options, environment file path, elevation
# ---------------------------------------------------------------------------

need_value() {
  [ "$#" -ge 2 ] || die "参数 $1 后面缺少取值"
}

parse_args() {
  while [ "$#" -gt 0 ]; do
    case $1 in
      --creds) need_value "$@"; CREDS=$2; shift 2 ;;
      --claim) need_value "$@"; CLAIM=$2; shift 2 ;;
      --center-host) need_value "$@"; CENTER_HOST=$2; shift 2 ;;
      --api) need_value "$@"; API=$2; shift 2 ;;
      --supply-key) need_value "$@"; SUPPLY_KEY=$2; shift 2 ;;
      --frp-token) need_value "$@"; FRP_TOKEN=$2; shift 2 ;;
      --image) need_value "$@"; IMAGE=$2; shift 2 ;;
      --image-url) need_value "$@"; IMAGE_URL=$2; shift 2 ;;
      --model) need_value "$@"; MODEL=$2; shift 2 ;;
      --local-port) need_value "$@"; LOCAL_PORT=$2; shift 2 ;;
      --context) need_value "$@"; CONTEXT=$2; shift 2 ;;
      --gpu) need_value "$@"; GPU=$2; shift 2 ;;
      --cpu) CPU_MODE=1; shift ;;
      --shm-size) need_value "$@"; SHM_SIZE=$2; shift 2 ;;
      --data-dir) need_value "$@"; DATA_DIR=$2; shift 2 ;;
      --name) need_value "$@"; NAME=$2; shift 2 ;;
      --mount) need_value "$@"; MOUNTS+=("$2"); shift 2 ;;
      --engine-cmd) need_value "$@"; ENGINE_CMD=$2; shift 2 ;;
      --no-docker-install) NO_DOCKER_INSTALL=1; shift ;;
      --no-idle-detect) IDLE_DETECT="off"; shift ;;
      --idle-detect) IDLE_DETECT="on"; shift ;;
      --uninstall) UNINSTALL=1; shift ;;
      *) die "未知参数 $1" ;;
    esac
  done
}

choose_env_path() {
  if [ -w /etc ]; then
    ENVF=/etc/kestrune-node.env
  elif [ -n "${KESTRUNE_ENVF-}" ]; then
    ENVF=$KESTRUNE_ENVF
  else
    ENVF="${HOME-}/.config/kestrune-node.env"
  fi
}

setup_elevation() {
  OS=$(uname -s)
  if [ "$(id -u)" = 0 ]; then return 0; fi
  local user_docker=0
  if docker info >/dev/null 2>&1; then user_docker=1; fi
  if [ "$user_docker" = 0 ] || { [ ! -w "$(dirname -- "$ENVF")" ] && [ ! -w /etc ]; }; then
    SUDO="sudo"
  fi
  if [ "$user_docker" = 0 ]; then DOCKER_SUDO=1; fi
}

# ---------------------------------------------------------------------------
# Uninstall
# ---------------------------------------------------------------------------

# Every place an install may have left its environment file: the fixed one,
# KESTRUNE_ENVF and the user folders (also those of the user who ran sudo,
# whose HOME sudo replaced).
env_file_locations() {
  local u home
  printf '%s\n' "$ENVF" /etc/kestrune-node.env
  if [ -n "${KESTRUNE_ENVF-}" ]; then printf '%s\n' "$KESTRUNE_ENVF"; fi
  if [ -n "${HOME-}" ]; then printf '%s\n' "$HOME/.config/kestrune-node.env"; fi
  for u in "${SUDO_USER-}" "${PKEXEC_UID-}"; do
    [ -n "$u" ] || continue
    home=$(awk -F: -v u="$u" '($1 == u || $3 == u) && $6 != "" { print $6; exit }' /etc/passwd 2>/dev/null) || home=""
    if [ -n "$home" ]; then printf '%s\n' "$home/.config/kestrune-node.env"; fi
  done
}

do_uninstall() {
  local f locs
  hdr "卸载节点"
  dk rm -f "$CONTAINER" >/dev/null 2>&1 || true
  locs=$(env_file_locations | awk '!seen[$0]++')
  while IFS= read -r f; do
    as_root rm -f -- "$f" 2>/dev/null || true
  done <<<"$locs"
  as_root rm -f -- "$MARKER_FILE" 2>/dev/null || true
  echo "已卸载：容器与配置已删。"
  echo "权重存储保留着（重装不用再下载）。要彻底清掉：rm -rf /data/kestrune-nodes ; docker volume rm $VOLUME"
  exit 0
}

# ---------------------------------------------------------------------------
# Credentials
# ---------------------------------------------------------------------------

# The first earlier environment file that exists, in the order it is looked for.
find_prev_env() {
  local f
  for f in "$ENVF" /etc/kestrune-node.env "${HOME-}/.config/kestrune-node.env"; do
    if [ -e "$f" ]; then
      printf '%s' "$f"
      return 0
    fi
  done
  return 1
}

read_creds_file() {
  [ -r "$CREDS" ] || die "读不了凭据文件：$CREDS"
  read_kv_file "$CREDS"
  # Deleted at once: the secrets live on only in the 600 environment file.
  rm -f -- "$CREDS" || warn "  ⚠️ 删不掉凭据文件 $CREDS，请手动删除"
  take CENTER_HOST KESTRUNE_CENTER_HOST
  take API KESTRUNE_API
  take SUPPLY_KEY KESTRUNE_SUPPLY_KEY
  take FRP_TOKEN KESTRUNE_FRP_TOKEN
  take IMAGE KESTRUNE_IMAGE
  take IMAGE_URL KESTRUNE_IMAGE_URL
  take MODEL KESTRUNE_QUANT
  take CONTEXT KESTRUNE_CONTEXT
  take NAME KESTRUNE_NODE_NAME
  echo "  凭据已从 $CREDS 读入并删除（不回显）"
}

# Whether an http:// address names this machine's loopback (the only place
# where a plain-text claim cannot be read or answered by someone on the way).
loopback_http() {
  local hostport host
  hostport=${1#http://}
  hostport=${hostport%%[/?#]*}
  host=${hostport##*@}
  case $host in
    \[::1\] | \[::1\]:*) return 0 ;;
  esac
  host=${host%:*}
  case $host in
    localhost | localhost.) return 0 ;;
    127.*) case ${host#127.} in *[!0-9.]* | '' | *..* | .* | *.) return 1 ;; *) return 0 ;; esac ;;
  esac
  return 1
}

redeem_claim() {
  local base=${CLAIM_API:-$DEFAULT_CENTER} body reply v proto='=https'
  while [ "${base%/}" != "$base" ]; do base=${base%/}; done
  case $base in
    https://*) ;;
    http://*)
      loopback_http "$base" || die "CLAIM_API 必须是 https:// 地址（http:// 只允许本机回环地址），收到 $base"
      proto='=http'
      ;;
    *) die "CLAIM_API 必须是 https:// 地址，收到 $base" ;;
  esac
  hdr "0/5 用装机码向中心换取凭据（$base）"
  body="{\"code\":$(json_str "$CLAIM"),\"hostname\":$(json_str "$(host_name)")}"
  # The code travels in the body on standard input, not on the command line.
  reply=$(printf '%s' "$body" | curl -fsS --proto "$proto" --max-time 20 -X POST \
    -H 'Content-Type: application/json' --data-binary @- "$base/node/claim") ||
    die "装机码兑换失败（网络不通或码无效）"
  if [ -z "$CENTER_HOST" ]; then CENTER_HOST=$(json_get center_host "$reply"); fi
  if [ -z "$API" ]; then API=$(json_get api "$reply"); fi
  if [ -z "$SUPPLY_KEY" ]; then SUPPLY_KEY=$(json_get supply_key "$reply"); fi
  if [ -z "$FRP_TOKEN" ]; then FRP_TOKEN=$(json_get frp_token "$reply"); fi
  if [ "$MODEL" = "IQ2_XS" ]; then MODEL=$(json_get model "$reply"); fi
  v=$(json_num context "$reply")
  if [ "$CONTEXT" = "131072" ] && [ -n "$v" ] && [ "$v" != 0 ]; then CONTEXT=$v; fi
  v=$(json_get image "$reply")
  if [ -n "$v" ]; then IMAGE=$v; fi
  v=$(json_get image_url "$reply")
  if [ -z "$IMAGE_URL" ] && [ -n "$v" ]; then IMAGE_URL=$v; fi
  echo "  中心：$CENTER_HOST"
  echo "  镜像：$IMAGE"
  echo "  凭据已拿到（不回显）"
}

reuse_env_file() {
  local f text
  f=$(find_prev_env) || return 0
  echo "  发现上次安装的配置 $f —— 复用它续跑（免装机码）"
  if [ -r "$f" ]; then
    read_kv_file "$f"
  else
    text=$(as_root cat -- "$f") || die "读不了上次的配置 $f"
    read_kv_text "$text"
  fi
  take CENTER_HOST KESTRUNE_CENTER_HOST
  take API KESTRUNE_API
  take API KESTRUNE_CENTER
  take LOCAL_PORT KESTRUNE_LOCAL_PORT
  take SUPPLY_KEY KESTRUNE_SUPPLY_KEY
  take FRP_TOKEN KESTRUNE_FRP_TOKEN
  take IMAGE KESTRUNE_IMAGE
  take MODEL KESTRUNE_QUANT
  take CONTEXT KESTRUNE_CONTEXT
  take NAME KESTRUNE_NAME
}

creds_missing() {
  [ -z "$CENTER_HOST" ] || [ -z "$SUPPLY_KEY" ] || [ -z "$FRP_TOKEN" ]
}

load_credentials() {
  local prev
  if [ -n "$CREDS" ] && [ ! -e "$CREDS" ]; then
    warn "  ⚠️ 凭据文件不存在：$CREDS"
    if prev=$(find_prev_env); then
      warn "  改用本机上次安装的配置（$prev）继续；要装成另一个节点，需要回客户端重新生成装机码。"
      CREDS=""
    else
      die "凭据文件不存在：$CREDS，本机也没有上次安装的配置。请回客户端重新生成装机码。"
    fi
  fi
  if [ -n "$CREDS" ]; then
    read_creds_file
  elif [ -n "$CLAIM" ]; then
    redeem_claim
  fi
  if creds_missing; then reuse_env_file; fi
  if creds_missing; then
    die "缺少参数：用 --claim <装机码> 一键装，或手动给 --center-host / --supply-key / --frp-token"
  fi
  if [ -z "$API" ]; then API="http://$CENTER_HOST:8801"; fi
}

# ---------------------------------------------------------------------------
# Step 1/5: Docker
# ---------------------------------------------------------------------------

package_manager() {
  local pm
  for pm in apt-get dnf yum pacman; do
    if have "$pm"; then
      printf '%s' "$pm"
      return 0
    fi
  done
  return 1
}

# apt-get, waiting (bounded) while another apt or dpkg holds its lock: on a
# fresh Debian/Ubuntu unattended-upgrades usually runs for the first minutes.
APT_LOCK_TRIES=20
apt_run() {
  local i=1 rc log
  log=$(mktemp "${TMPDIR:-/tmp}/kestrune-apt.XXXXXX")
  while :; do
    rc=0
    as_root env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=30 "$@" 2>&1 |
      tee "$log" || rc=$?
    if [ "$rc" = 0 ]; then break; fi
    if ! grep -qE 'Could not get lock|Unable to acquire the dpkg frontend lock|Unable to lock' "$log" ||
      [ "$i" -ge "$APT_LOCK_TRIES" ]; then
      break
    fi
    if [ "$i" = 1 ]; then
      echo "另一个程序（多半是系统自动更新 unattended-upgrades）正占着 apt 锁，等它结束（最多约 20 分钟）…"
    fi
    i=$((i + 1))
    sleep 30
  done
  rm -f -- "$log"
  return "$rc"
}

# The docker command of RHEL-family podman-docker only imitates Docker.
docker_is_podman() {
  local v
  v=$(dk --version 2>&1) || v=""
  case $v in *[Pp]odman*) return 0 ;; esac
  return 1
}

# Start or restart the Docker service: systemd where it runs, else the SysV
# "service" command (WSL without systemd, older init systems).
docker_service() {
  local action=$1
  if have systemctl; then
    if [ "$action" = start ]; then
      as_root systemctl enable --now docker >/dev/null 2>&1 && return 0
    else
      as_root systemctl restart docker >/dev/null 2>&1 && return 0
    fi
  fi
  have service || return 1
  as_root service docker "$action" >/dev/null 2>&1
}

install_docker() {
  local pm
  case $OS in
    Linux) ;;
    Darwin) die "macOS 请先安装 Docker Desktop（$DOCKER_DESKTOP_PAGE），启动后重试" ;;
    MINGW* | MSYS* | CYGWIN* | Windows*) die "Windows 请先装 Docker Desktop 后重试" ;;
    *) die "不认识的系统 $OS，请手动装 Docker" ;;
  esac
  if ! pm=$(package_manager); then
    # Never fall back to piping a downloaded install script into a root shell.
    warn "  没找到 apt-get / dnf / yum / pacman；Docker 的安装说明：$DOCKER_INSTALL_PAGE"
    die "自动装 Docker 失败，请手动装后重试"
  fi
  echo "  没有 Docker，用 $pm 安装…"
  case $pm in
    apt-get)
      { apt_run update && apt_run install -y docker.io curl ca-certificates; } 2>&1 |
        indent || die "apt 装 docker 失败"
      ;;
    dnf) as_root dnf install -y docker 2>&1 | indent || die "dnf 装 docker 失败" ;;
    yum) as_root yum install -y docker 2>&1 | indent || die "yum 装 docker 失败" ;;
    # Arch supports no partial upgrade: syncing the database means upgrading too.
    pacman) as_root pacman -Syu --needed --noconfirm docker 2>&1 | indent || die "pacman 装 docker 失败" ;;
  esac
  have docker || die "自动装 Docker 失败，请手动装后重试"
  if docker_is_podman; then return 0; fi
  docker_service start || true
  if [ ! -s /etc/docker/daemon.json ]; then
    as_root mkdir -p /etc/docker
    printf '{\n  "registry-mirrors": [%s]\n}\n' "$REGISTRY_MIRRORS" |
      as_root tee /etc/docker/daemon.json >/dev/null
    echo "  已写 /etc/docker/daemon.json（镜像加速）"
    docker_service restart || true
  fi
}

start_docker_daemon() {
  echo "  Docker 守护进程没响应，尝试启动…"
  if [ "$OS" = Linux ]; then docker_service start || true; fi
  if [ "$OS" = Darwin ]; then open -a Docker >/dev/null 2>&1 || true; fi
}

step_docker() {
  hdr "1/5 准备 Docker（宿主机上唯一需要的东西）"
  if ! have docker; then
    if [ "$NO_DOCKER_INSTALL" = 1 ]; then
      die "没装 Docker。去掉 --no-docker-install 可让脚本自动安装"
    fi
    install_docker
  fi
  if docker_is_podman; then
    die "这台机器的 docker 命令其实是 podman（podman-docker 包），节点需要真正的 Docker Engine 和它的 NVIDIA 运行时。请卸载 podman-docker，按 $DOCKER_INSTALL_PAGE 装好 docker-ce 后重试"
  fi
  if ! docker_up; then
    start_docker_daemon
    wait_docker || die "Docker 守护进程起不来（macOS/Windows 请确认 Docker Desktop 已启动）"
  fi
  echo "  $(dk --version)"
}

# ---------------------------------------------------------------------------
# Step 2/5: image
# ---------------------------------------------------------------------------

require_https() {
  case $1 in
    https://*) ;;
    *) die "离线包地址必须是 https:// 开头（收到 $1）" ;;
  esac
}

# The version the center offers: the last x.y.z in the package's redirect target.
wanted_version() {
  local target
  target=$(curl -sS -o /dev/null --max-time 15 --proto '=https' -w '%{redirect_url}' "$1" 2>/dev/null) ||
    return 0
  printf '%s\n' "$target" | grep -oE '[0-9]+\.[0-9]+\.[0-9]+' | tail -n 1 || true
}

image_present() { dk image inspect "$IMAGE" >/dev/null 2>&1; }

image_label() {
  local v
  v=$(dk image inspect -f "{{ index .Config.Labels \"$VERSION_LABEL\" }}" "$IMAGE" 2>/dev/null) || v=""
  if [ "$v" = "<no value>" ]; then v=""; fi
  printf '%s' "$v"
}

remove_node_images() {
  local tags t
  dk rmi -f "$IMAGE" >/dev/null 2>&1 || true
  tags=$(dk images --format '{{.Repository}}:{{.Tag}}' "$IMAGE_REPO" 2>/dev/null) || tags=""
  for t in $tags; do
    case $t in
      "$IMAGE_REPO:<none>") ;;
      "$IMAGE_REPO":*) dk rmi -f "$t" >/dev/null 2>&1 || true ;;
    esac
  done
}

load_package() {
  local url=$1 pkg src old_umask
  old_umask=$(umask)
  umask 077
  PKG_DIR=$(mktemp -d "${TMPDIR:-/tmp}/kestrune-pkg.XXXXXX")
  umask "$old_umask"
  pkg=$PKG_DIR/kestrune-node.tar.gz
  echo "  下载离线包：$url"
  curl -fL --proto '=https' --proto-redir '=https' --max-time 1800 --progress-bar \
    -o "$pkg" "$url" || die "下载离线镜像包失败：$url"
  echo "  下载完成，正在导入镜像（可能要一两分钟）…"
  dk load -i "$pkg" 2>&1 | tee "$PKG_DIR/load.out" | indent
  if ! image_present; then
    # A package may carry only a version tag: give it the wanted name.
    src=$(awk -v repo="$IMAGE_REPO" '
      $1 == "Loaded" && $2 == "image:" && index($3, repo ":") == 1 && $3 != repo ":latest" { print $3; exit }
    ' "$PKG_DIR/load.out")
    if [ -n "$src" ] && dk tag "$src" "$IMAGE"; then echo "  已把 $src 标记为 $IMAGE"; fi
  fi
  image_present || die "导入后仍找不到镜像 $IMAGE（包内 tag 与预期不符，请用 --image 指定正确的标签）"
}

step_image() {
  local pkg_url want have
  hdr "2/5 取节点镜像（本地版本旧或没有，就从中心下载离线包）"
  pkg_url=$IMAGE_URL
  if [ -z "$pkg_url" ] && [ -n "$CENTER_HOST" ]; then pkg_url="https://$CENTER_HOST$PACKAGE_PATH"; fi
  want=""
  if [ -n "$pkg_url" ]; then
    require_https "$pkg_url"
    want=$(wanted_version "$pkg_url")
  fi
  if image_present; then
    have=$(image_label)
    if [ -z "$want" ]; then
      echo "  本地已有镜像 $IMAGE（版本 ${have:-未标注}），问不到中心的版本，直接用"
      return 0
    fi
    if [ "$have" = "$want" ]; then
      echo "  ✅ 本地镜像 $IMAGE 已是版本 $want"
      return 0
    fi
    echo "  本地镜像版本 ${have:-未标注}，中心是 $want：删掉旧镜像重新取"
    remove_node_images
  fi
  echo "  取镜像${want:+ $want}…"
  if dk pull "$IMAGE" 2>&1 | indent; then return 0; fi
  [ -n "$pkg_url" ] || die "拉取失败，且没有 --image-url 可下载离线包"
  load_package "$pkg_url"
}

# ---------------------------------------------------------------------------
# Step 3/5: environment file
# ---------------------------------------------------------------------------

env_lines() {
  printf '%s\n' \
    "KESTRUNE_CENTER=$API" \
    "KESTRUNE_CENTER_HOST=$CENTER_HOST" \
    "KESTRUNE_FRP_PORT=7000" \
    "KESTRUNE_SUPPLY_KEY=$SUPPLY_KEY" \
    "KESTRUNE_FRP_TOKEN=$FRP_TOKEN" \
    "KESTRUNE_LOCAL_PORT=$LOCAL_PORT" \
    "KESTRUNE_NAME=$NAME" \
    "KESTRUNE_QUANT=$MODEL" \
    "KESTRUNE_CONTEXT=$CONTEXT" \
    "KESTRUNE_SLOTS=${SLOTS:-4}" \
    "KESTRUNE_IDLE_DETECT=$IDLE_DETECT" \
    "KESTRUNE_ENGINE_CMD=$ENGINE_CMD"
}

step_env_file() {
  local dir text old_umask
  hdr "3/5 写节点配置（密钥只落进 600 权限的容器环境文件）"
  if [ -z "$NAME" ]; then NAME=$(host_name); fi
  text="$API$CENTER_HOST$SUPPLY_KEY$FRP_TOKEN$LOCAL_PORT$NAME$MODEL$CONTEXT${SLOTS-}$ENGINE_CMD"
  # One value per line: a line break would smuggle extra keys into the file.
  case $text in
    *$'\n'* | *$'\r'*) die "配置值里不能有换行（检查 --name / --engine-cmd 等参数）" ;;
  esac
  dir=$(dirname -- "$ENVF")
  if [ ! -d "$dir" ]; then try_then_root mkdir -p -- "$dir"; fi
  old_umask=$(umask)
  umask 077
  if [ -w "$dir" ]; then
    ENV_TMP=$(mktemp "$dir/.kestrune-node.env.XXXXXX")
  else
    ENV_TMP=$(mktemp "${TMPDIR:-/tmp}/kestrune-node.env.XXXXXX")
  fi
  umask "$old_umask"
  env_lines >"$ENV_TMP"
  try_then_root mv -f -- "$ENV_TMP" "$ENVF"
  ENV_TMP=""
  try_then_root chmod 600 -- "$ENVF"
  echo "  已写入 $ENVF（权限 600，内容不回显）"
}

# ---------------------------------------------------------------------------
# GPU set-up
# ---------------------------------------------------------------------------

has_nvidia_runtime() {
  local rt
  rt=$(dk info --format '{{json .Runtimes}}' 2>/dev/null) || return 1
  case $rt in *'"nvidia"'*) return 0 ;; esac
  return 1
}

manual_gpu_passthrough() {
  local d lib libdir n=0
  for d in 0 1 2 3 4 5 6 7; do
    if [ -e "/dev/nvidia$d" ]; then
      GPU_ARGS+=(--device "/dev/nvidia$d")
      n=$((n + 1))
    fi
  done
  [ "$n" -gt 0 ] || die "有 nvidia-smi 但找不到 /dev/nvidia* 设备节点，无法透传 GPU。"
  for d in nvidiactl nvidia-modeset nvidia-uvm nvidia-uvm-tools; do
    if [ -e "/dev/$d" ]; then GPU_ARGS+=(--device "/dev/$d"); fi
  done
  if [ -e /usr/bin/nvidia-smi ]; then GPU_ARGS+=(-v /usr/bin/nvidia-smi:/usr/bin/nvidia-smi:ro); fi
  for lib in libnvidia-ml.so.1 libcuda.so.1 libnvidia-ptxjitcompiler.so.1 libnvidia-nvvm.so.4 \
    libnvidia-allocator.so.1 libnvidia-gpucomp.so.1 libgomp.so.1; do
    for libdir in /usr/lib/x86_64-linux-gnu /usr/lib /usr/lib64; do
      if [ -e "$libdir/$lib" ]; then
        GPU_ARGS+=(-v "$libdir/$lib:$libdir/$lib:ro")
        break
      fi
    done
  done
  echo "  Docker 没有 NVIDIA 运行时：手动透传 $n 张卡的设备节点和驱动库"
}

toolkit_from_distro() {
  case $1 in
    apt-get)
      apt_run update >/dev/null 2>&1 || true
      apt_run install -y nvidia-container-toolkit 2>&1 | indent
      ;;
    dnf | yum) as_root "$1" install -y nvidia-container-toolkit 2>&1 | indent ;;
    pacman) as_root pacman -S --noconfirm nvidia-container-toolkit 2>&1 | indent ;;
    *) return 1 ;;
  esac
}

# Whether a downloaded key file holds NVIDIA's signing key and nothing else
# (every primary key in it has the pinned fingerprint). 2: no gpg to tell.
nvidia_key_ok() {
  local fprs
  have gpg || return 2
  fprs=$(GNUPGHOME=$2 gpg --batch --with-colons --import-options show-only --import <"$1" 2>/dev/null |
    awk -F: '$1 == "pub" { p = 1; next } p && $1 == "fpr" { print $10; p = 0 }') || return 1
  [ "$fprs" = "$NVIDIA_KEY_FPR" ]
}

# The repository key from $base into $tmp/key.asc: checked against the pinned
# fingerprint; without gpg to check it, taken only from NVIDIA's own host.
fetch_nvidia_key() {
  local base=$1 tmp=$2 rc=0
  curl -fsSL --proto '=https' --max-time 25 -o "$tmp/key.asc" "$base/gpgkey" || return 1
  nvidia_key_ok "$tmp/key.asc" "$tmp/gnupg" || rc=$?
  case $rc in
    0) return 0 ;;
    2)
      case $base in https://nvidia.github.io/*) return 0 ;; esac
      echo "  没有 gpg 核对 $base 的签名密钥，不用它"
      ;;
    *) warn "  ⚠️ $base 给的签名密钥不是 NVIDIA 的（指纹不符），不用它" ;;
  esac
  return 1
}

# NVIDIA's own signed package source, or its mirror.
toolkit_from_nvidia() {
  local pm=$1 base tmp key
  tmp=$(mktemp -d "${TMPDIR:-/tmp}/kestrune-nct.XXXXXX")
  mkdir -m 700 "$tmp/gnupg"
  for base in $NVIDIA_REPOS; do
    echo "  从 $base 安装 nvidia-container-toolkit…"
    case $pm in
      apt-get)
        fetch_nvidia_key "$base" "$tmp" || continue
        curl -fsSL --proto '=https' --max-time 25 -o "$tmp/list" \
          "$base/stable/deb/nvidia-container-toolkit.list" || continue
        key=/usr/share/keyrings/nvidia-container-toolkit-keyring.gpg
        if have gpg; then
          GNUPGHOME=$tmp/gnupg gpg --batch --dearmor <"$tmp/key.asc" >"$tmp/key.gpg" || continue
        else
          key=/usr/share/keyrings/nvidia-container-toolkit-keyring.asc
          cp "$tmp/key.asc" "$tmp/key.gpg"
        fi
        as_root install -m 644 "$tmp/key.gpg" "$key" || continue
        awk -v base="$base" -v key="$key" '$1 == "deb" {
            sub(/^deb /, "deb [signed-by=" key "] ")
            gsub(/https:\/\/nvidia\.github\.io\/libnvidia-container/, base)
            print
          }' "$tmp/list" >"$tmp/list.signed"
        [ -s "$tmp/list.signed" ] || continue
        as_root install -m 644 "$tmp/list.signed" /etc/apt/sources.list.d/nvidia-container-toolkit.list || continue
        ;;
      dnf | yum)
        fetch_nvidia_key "$base" "$tmp" || continue
        curl -fsSL --proto '=https' --max-time 25 -o "$tmp/repo" \
          "$base/stable/rpm/nvidia-container-toolkit.repo" || continue
        key=/etc/pki/rpm-gpg/RPM-GPG-KEY-nvidia-container-toolkit
        as_root mkdir -p /etc/pki/rpm-gpg || continue
        as_root install -m 644 "$tmp/key.asc" "$key" || continue
        # Packages from $base, checked with the key verified above.
        awk -v base="$base" -v key="file://$key" '
          tolower($0) ~ /^[[:space:]]*gpgkey[[:space:]]*=/ { print "gpgkey=" key; next }
          { gsub(/https:\/\/nvidia\.github\.io\/libnvidia-container/, base); print }
        ' "$tmp/repo" >"$tmp/repo.local"
        as_root install -m 644 "$tmp/repo.local" /etc/yum.repos.d/nvidia-container-toolkit.repo || continue
        ;;
      *) break ;;
    esac
    if toolkit_from_distro "$pm"; then
      rm -rf -- "$tmp"
      return 0
    fi
  done
  rm -rf -- "$tmp"
  return 1
}

list_interrupted_containers() {
  local names
  names=$(dk ps --format '{{.Names}}' 2>/dev/null | awk 'NR <= 20') || names=""
  if [ -n "$names" ]; then
    echo "  重启 Docker 会短暂打断这些正在跑的容器："
    printf '%s\n' "$names" | indent
  fi
}

install_nvidia_toolkit() {
  local pm
  echo "  Docker 还不会用显卡：安装并配置 NVIDIA 容器运行时（nvidia-container-toolkit）…"
  pm=$(package_manager) || return 1
  if ! toolkit_from_distro "$pm"; then toolkit_from_nvidia "$pm" || return 1; fi
  have nvidia-ctk || return 1
  as_root nvidia-ctk runtime configure --runtime=docker 2>&1 | indent || return 1
  list_interrupted_containers
  docker_service restart || return 1
  wait_docker || return 1
  has_nvidia_runtime
}

check_gpu_in_container() {
  local out
  out=$(dk run --rm --gpus all ${PLATFORM_ARGS[@]+"${PLATFORM_ARGS[@]}"} \
    --entrypoint nvidia-smi "$IMAGE" -L 2>/dev/null) || out=""
  if [ -z "$out" ]; then
    die "容器里看不到 GPU（能起容器但 nvidia-smi 无输出）。请确认 nvidia-container-toolkit 生效并重启过 docker。"
  fi
  echo "  容器里看得到的 GPU："
  printf '%s\n' "$out" | indent
}

setup_gpu() {
  if [ "$OS" = Darwin ] && [ "$(uname -m)" = arm64 ]; then
    PLATFORM_ARGS=(--platform linux/amd64)
  fi
  if [ "$CPU_MODE" = 1 ]; then
    warn "  ⚠️ CPU 模式：这台机器不会提供任何 GPU 算力"
    warn "  ⚠️ CPU 模式只用来验证装机流程能跑通，不会接到推理任务"
    return 0
  fi
  if [ "$OS" = Darwin ]; then
    die "macOS 上无法提供 NVIDIA GPU 算力（Apple 芯片没有 CUDA，Docker 也不暴露 Metal）。
     这台 Mac 只能验证装机流程：加 --cpu 跑通后，换 Linux/Windows(WSL2) 的 N 卡机器真跑。"
  fi
  if [ -n "$GPU" ]; then
    GPU_ARGS=(--gpus "device=$GPU")
  elif have nvidia-smi; then
    if has_nvidia_runtime; then GPU_ARGS=(--gpus all); else manual_gpu_passthrough; fi
  else
    die "这台机器上没有检测到 NVIDIA 显卡（找不到 nvidia-smi）。
     提供算力需要 NVIDIA 显卡和装好的显卡驱动（装好后 nvidia-smi 能列出显卡）。
     如果确实有卡，请先装驱动，再重跑本脚本。
     只想先看装机流程，可以加 --cpu（不提供算力）。"
  fi
  if ! has_nvidia_runtime; then
    install_nvidia_toolkit || die "自动配置 GPU 运行时失败。常见原因：连不上 NVIDIA 的软件源、发行版不受支持、Docker 不归 systemd 管。
     手动装好后重跑本脚本：
       1) 用包管理器安装 nvidia-container-toolkit（例如 apt-get install -y nvidia-container-toolkit）
       2) nvidia-ctk runtime configure --runtime=docker
       3) systemctl restart docker
     GPU 运行时没配好：按上面三步手动装好后重跑本脚本（配置已保存，不用新的装机码）。"
  fi
  check_gpu_in_container
}

# ---------------------------------------------------------------------------
# Host memory and the WSL2 quota
# ---------------------------------------------------------------------------

linux_mem_gib() {
  local v
  v=$(awk '/^MemTotal:/ { print int($2 / 1048576) }' /proc/meminfo 2>/dev/null) || v=""
  if is_number "$v"; then printf '%s' "$v"; else printf '0'; fi
}

windows_mem_gib() {
  local bytes
  bytes=$(powershell.exe -NoProfile -NonInteractive -Command \
    '(Get-CimInstance Win32_ComputerSystem).TotalPhysicalMemory' 2>/dev/null | tr -dc '0-9') || bytes=""
  if ! is_number "$bytes"; then
    bytes=$(cmd.exe /c wmic ComputerSystem get TotalPhysicalMemory 2>/dev/null | tr -dc '0-9') || bytes=""
  fi
  if is_number "$bytes"; then printf '%s' $((bytes / 1073741824)); else printf '0'; fi
}

windows_home() {
  local raw drive rest
  raw=$(powershell.exe -NoProfile -NonInteractive -Command \
    '[Environment]::GetFolderPath("UserProfile")' 2>/dev/null | tr -d '\r') || raw=""
  if [ -z "$raw" ]; then raw=$(cmd.exe /c 'echo %USERPROFILE%' 2>/dev/null | tr -d '\r') || raw=""; fi
  case $raw in [A-Za-z]:\\*) ;; *) return 1 ;; esac
  if have wslpath; then
    wslpath -u "$raw"
  else
    drive=$(printf '%s' "${raw:0:1}" | tr '[:upper:]' '[:lower:]')
    rest=${raw:2}
    printf '/mnt/%s%s' "$drive" "${rest//\\//}"
  fi
}

# The .wslconfig text with memory= set in [wsl2], everything else kept.
wslconfig_text() {
  local cfg=$1 mem=$2
  { if [ -f "$cfg" ]; then cat -- "$cfg"; fi; } | awk -v mem="$mem" '
    { sub(/\r$/, "") }
    /^[[:space:]]*\[/ {
      if (insec && !done) { print "memory=" mem "GB"; done = 1 }
      insec = (tolower($0) ~ /^[[:space:]]*\[wsl2\][[:space:]]*$/)
      print; next
    }
    insec && tolower($0) ~ /^[[:space:]]*memory[[:space:]]*=/ {
      if (!done) { print "memory=" mem "GB"; done = 1 }
      next
    }
    { print }
    END { if (!done) { if (!insec) print "[wsl2]"; print "memory=" mem "GB" } }'
}

# The memory= of the [wsl2] section in whole GiB (empty when none or unreadable).
wslconfig_memory_gib() {
  [ -f "$1" ] || return 0
  awk '
    { sub(/\r$/, "") }
    /^[[:space:]]*\[/ { insec = (tolower($0) ~ /^[[:space:]]*\[wsl2\][[:space:]]*$/); next }
    insec && tolower($0) ~ /^[[:space:]]*memory[[:space:]]*=/ {
      v = tolower($0)
      sub(/^[^=]*=[[:space:]]*/, "", v)
      sub(/[[:space:]]*([#;].*)?$/, "", v)
      if (match(v, /^[0-9]+/) == 0) exit
      n = substr(v, 1, RLENGTH) + 0
      u = substr(v, RLENGTH + 1)
      if (u == "gb" || u == "g") g = n
      else if (u == "mb" || u == "m") g = int(n / 1024)
      else if (u == "tb" || u == "t") g = n * 1024
      else if (u == "kb" || u == "k") g = int(n / 1048576)
      else if (u == "" || u == "b") g = int(n / 1073741824)
      else exit
      print g
      exit
    }' "$1" 2>/dev/null || true
}

tune_wsl_memory() {
  local want max home cfg text reserve current
  want=$((HOST_MEM * 90 / 100))
  max=$((HOST_MEM - 2))
  if [ "$want" -gt "$max" ]; then want=$max; fi
  if [ "$want" -lt 2 ]; then want=2; fi
  # Linux inside WSL sees less than the quota: the kernel keeps its page tables
  # (about 1.6 %) and the total is cut to whole GiB. A quota that already gives
  # what is wanted, less that, is settled; asking again would restart forever.
  reserve=$((1 + want / 50))
  if [ "$WSL_QUOTA" -ge $((want - reserve)) ]; then return 0; fi
  echo "  WSL 只分到 ${WSL_QUOTA}GB（本机 ${HOST_MEM}GB），配额应调到 ${want}GB"
  if ! home=$(windows_home) || [ ! -d "$home" ]; then
    warn "  ⚠️ 找不到 Windows 用户目录，请手动把 %UserProfile%\\.wslconfig 的 [wsl2] 段写上 memory=${want}GB"
    warn "  ⚠️ 然后在 Windows 里运行 wsl --shutdown，再重跑本脚本"
    return 0
  fi
  cfg=$home/.wslconfig
  current=$(wslconfig_memory_gib "$cfg")
  if [ "$current" = "$want" ]; then
    warn "  ⚠️ $cfg 已经写着 memory=${want}GB，只是 WSL 还没重启：在 Windows 里运行 wsl --shutdown 后才生效，这次先按 ${WSL_QUOTA}GB 装"
    return 0
  fi
  text=$(wslconfig_text "$cfg" "$want")
  if [ -n "${KESTRUNE_WSL_TUNE_DRYRUN-}" ]; then
    echo "  （演练）会把 $cfg 写成："
    printf '%s\n' "$text" | indent
    return 0
  fi
  if ! printf '%s\n' "$text" >"$cfg" 2>/dev/null; then
    warn "  ⚠️ 写不进 $cfg，请手动在 [wsl2] 段写上 memory=${want}GB"
    warn "  ⚠️ 然后在 Windows 里运行 wsl --shutdown，再重跑本脚本"
    return 0
  fi
  hdr "WSL 内存配额已调到 ${want}GB，需要重启 WSL 才生效"
  echo "  现在关闭 WSL；关掉后请重新运行本脚本（配置已保存，不用新的装机码）"
  wsl.exe --shutdown >/dev/null 2>&1 || true
  warn "  ⚠️ WSL 没有自己关掉：请在 Windows 里手动运行 wsl --shutdown，然后重新运行本脚本"
  exit 0
}

write_volume_file() {
  # The inner sh expands $0/$1 itself: the file name and the number.
  # shellcheck disable=SC2016
  dk run --rm -v "$VOLUME:/data" ${PLATFORM_ARGS[@]+"${PLATFORM_ARGS[@]}"} --entrypoint sh "$IMAGE" \
    -c 'printf "%s\n" "$1" > "/data/$0"' "$1" "$2" >/dev/null 2>&1
}

host_memory() {
  local bytes
  if [ "$OS" = Linux ]; then
    case $(uname -r) in *[Mm]icrosoft* | *WSL*) IS_WSL=1 ;; esac
  fi
  if [ "$OS" = Darwin ]; then
    bytes=$(sysctl -n hw.memsize 2>/dev/null) || bytes=""
    if is_number "$bytes"; then HOST_MEM=$((bytes / 1073741824)); fi
  elif [ "$IS_WSL" = 1 ]; then
    WSL_QUOTA=$(linux_mem_gib)
    HOST_MEM=$(windows_mem_gib)
    if [ "$HOST_MEM" = 0 ]; then HOST_MEM=$WSL_QUOTA; fi
  else
    HOST_MEM=$(linux_mem_gib)
  fi
  if [ "$IS_WSL" = 1 ]; then
    echo "  内存：本机 ${HOST_MEM}GB，WSL 配额 ${WSL_QUOTA}GB"
  else
    echo "  内存：${HOST_MEM}GB"
  fi
  dk volume create "$VOLUME" >/dev/null 2>&1 || true
  if [ "$IS_WSL" = 1 ] && [ "$WSL_QUOTA" -gt 0 ]; then
    write_volume_file hardware_mem_limit "$WSL_QUOTA" ||
      warn "  ⚠️ 写不进 /data/hardware_mem_limit（不影响安装）"
  fi
  if [ "$HOST_MEM" -gt 0 ]; then
    write_volume_file hardware_ram_override "$HOST_MEM" ||
      warn "  ⚠️ 写不进 /data/hardware_ram_override（不影响安装，节点会自己估内存）"
  fi
  if [ "$IS_WSL" = 1 ] && [ "$WSL_QUOTA" -gt 0 ] && [ $((HOST_MEM - WSL_QUOTA)) -ge 4 ]; then
    tune_wsl_memory
  fi
}

# ---------------------------------------------------------------------------
# Step 4/5: container
# ---------------------------------------------------------------------------

tier_need_gib() {
  case $(upper "$MODEL") in
    IQ3_S) echo 100 ;;
    IQ3_XXS) echo 95 ;;
    IQ2_XS | Q2_0 | CODER) echo 90 ;;
    *) echo 80 ;;
  esac
}

free_gib() {
  local v
  v=$(df -Pk -- "$1" 2>/dev/null | awk 'NR == 2 { print int($4 / 1048576) }') || return 1
  is_number "$v" || return 1
  printf '%s' "$v"
}

docker_root_mount() {
  if [ -d /var/lib/docker ]; then
    df -P -- /var/lib/docker 2>/dev/null | awk 'NR == 2 { print $NF }' || true
  fi
}

choose_weight_storage() {
  local need best="" best_free=-1 c free dir err
  if [ -n "$DATA_DIR" ]; then
    if try_then_root mkdir -p -- "$DATA_DIR"; then
      WEIGHTS="$DATA_DIR:/data"
      echo "  权重目录：$DATA_DIR（--data-dir 指定）"
      return 0
    fi
    warn "  ⚠️ 建不了 --data-dir 指定的目录 $DATA_DIR，改为自动选盘"
  fi
  need=$(tier_need_gib)
  for c in /data /home /mnt/data /opt "$(docker_root_mount)" /; do
    if [ -z "$c" ] || [ ! -d "$c" ]; then continue; fi
    free=$(free_gib "$c") || continue
    if [ "$free" -gt "$best_free" ]; then
      best=$c
      best_free=$free
    fi
  done
  if [ -n "$best" ] && [ "$best_free" -ge "$need" ]; then
    dir="${best%/}/kestrune-nodes"
    if err=$(try_then_root mkdir -p -- "$dir" 2>&1); then
      echo "  权重目录：$dir（剩 ${best_free}GB）"
      WEIGHTS="$dir:/data"
      return 0
    fi
    # Like an uncreatable --data-dir: say why, then take the next choice.
    warn "  ⚠️ 建不了自动选的权重目录 $dir${err:+（${err##*: }）}，权重放进 Docker 卷 $VOLUME；可用 --data-dir 指定别的盘"
    WEIGHTS="$VOLUME:/data"
  else
    warn "  ⚠️ 没有找到剩余空间 ≥ ${need}GB 的磁盘（最大的只剩 ${best_free}GB），权重放进 Docker 卷 $VOLUME；可用 --data-dir 指定别的盘"
    WEIGHTS="$VOLUME:/data"
  fi
}

container_mem_gib() {
  local v
  v=$(dk run --rm ${PLATFORM_ARGS[@]+"${PLATFORM_ARGS[@]}"} --entrypoint sh "$IMAGE" \
    -c "awk '/^MemTotal:/ { print int(\$2 / 1048576) }' /proc/meminfo" 2>/dev/null) || v=""
  if is_number "$v"; then printf '%s' "$v"; else printf '0'; fi
}

choose_shm() {
  local n=1 view cap
  if [ -n "$SHM_SIZE" ]; then
    SHM=$SHM_SIZE
  else
    if [ "$HOST_MEM" -ge 2 ]; then n=$((HOST_MEM / 2)); fi
    view=$(container_mem_gib)
    if [ "$view" -ge 2 ]; then
      cap=$((view * 3 / 4))
      if [ "$n" -gt "$cap" ]; then n=$cap; fi
    fi
    if [ "$n" -gt 32 ]; then n=32; fi
    if [ "$n" -lt 1 ]; then n=1; fi
    SHM="${n}g"
  fi
  echo "  共享内存：$SHM"
}

choose_extra_mounts() {
  local m host
  for m in ${MOUNTS[@]+"${MOUNTS[@]}"}; do
    host=${m%%:*}
    if [ -n "$host" ] && [ -e "$host" ]; then
      EXTRA_MOUNTS+=(-v "$m")
      echo "  额外挂载：$m"
    else
      warn "  ⚠️ 跳过挂载 $m：宿主上没有 $host"
    fi
  done
}

# The desktop client runs as a user who usually may not talk to Docker (that
# right is root's). It learns the node's state from this marker instead: the
# container's full ID, which it looks for in the /proc/<pid>/cgroup entries any
# user may read. Only where containers run on this kernel (not Docker Desktop).
write_marker() {
  local id=$1 os tmp
  [ "$OS" = Linux ] || return 0
  os=$(dk info --format '{{.OperatingSystem}}' 2>/dev/null) || os=""
  case $os in *"Docker Desktop"*) return 0 ;; esac
  case $id in '' | *[!0-9a-f]*) return 1 ;; esac
  [ "${#id}" = 64 ] || return 1
  tmp=$(mktemp "${TMPDIR:-/tmp}/kestrune-marker.XXXXXX") || return 1
  printf '%s\n' "$id" >"$tmp"
  if as_root install -d -m 755 "$MARKER_DIR" 2>/dev/null &&
    as_root install -m 644 "$tmp" "$MARKER_FILE.new" 2>/dev/null &&
    as_root mv -f -- "$MARKER_FILE.new" "$MARKER_FILE" 2>/dev/null; then
    rm -f -- "$tmp"
    return 0
  fi
  rm -f -- "$tmp"
  return 1
}

step_container() {
  local id
  hdr "4/5 起容器（frpc + 代理 + 引擎 全在里面；不映射任何宿主端口）"
  dk rm -f "$CONTAINER" >/dev/null 2>&1 || true
  as_root rm -f -- "$MARKER_FILE" 2>/dev/null || true
  choose_weight_storage
  choose_shm
  choose_extra_mounts
  id=$(dk run -d --name "$CONTAINER" --restart unless-stopped \
    ${GPU_ARGS[@]+"${GPU_ARGS[@]}"} ${PLATFORM_ARGS[@]+"${PLATFORM_ARGS[@]}"} \
    --shm-size "$SHM" --ulimit memlock=-1:-1 -v "$WEIGHTS" \
    ${EXTRA_MOUNTS[@]+"${EXTRA_MOUNTS[@]}"} --env-file "$ENVF" "$IMAGE")
  echo "  容器已启动：${id:0:12}"
  write_marker "$id" || warn "  ⚠️ 记不下容器编号 $MARKER_FILE（不影响节点；客户端可能显示没装）"
}

# ---------------------------------------------------------------------------
# Step 5/5: checks and summary
# ---------------------------------------------------------------------------

step_checks() {
  local out
  sleep 4
  hdr "5/5 检查结果"
  if [ "$CPU_MODE" = 0 ]; then
    echo "--- 容器里的 GPU ---"
    out=$(dk exec "$CONTAINER" nvidia-smi --query-gpu=name,memory.total,driver_version \
      --format=csv,noheader 2>/dev/null) || out=""
    if [ -n "$out" ]; then
      printf '%s\n' "$out" | indent
    else
      warn "  ⚠️ 暂时读不到容器里的 GPU（引擎可能还在启动），稍后用 docker exec $CONTAINER nvidia-smi 再看"
    fi
  fi
  echo "--- 共享内存 ---"
  dk exec "$CONTAINER" df -h /dev/shm 2>&1 | indent || true
  echo "--- 容器状态 ---"
  dk ps -a --filter "name=^$CONTAINER\$" --format '{{.Names}}  {{.Status}}  {{.Image}}' 2>&1 | indent || true
  echo "--- 宿主端口映射 ---"
  out=$(dk port "$CONTAINER" 2>/dev/null) || out=""
  if [ -z "$out" ]; then
    echo "  （空：宿主一个端口都没打开 ✅）"
  else
    printf '%s\n' "$out" | indent
    warn "  ⚠️ 容器映射了宿主端口，这不该发生：请卸载后重装"
  fi
  echo "--- 容器日志（最近 25 行）---"
  out=$(dk logs --tail 25 "$CONTAINER" 2>&1) || true
  if [ -n "$out" ]; then printf '%s\n' "$out" | grep -viE "$LOG_FILTER" | indent || true; fi
}

summary() {
  echo
  echo "============== 节点已上线（全容器模式）=============="
  echo "  控制面：    $API"
  echo "  镜像：      $IMAGE"
  echo "  上下文长度：$CONTEXT"
  echo "  端口：      宿主没有映射任何端口；隧道只通到容器里的引擎端口 $LOCAL_PORT"
  echo "  宿主上只留：Docker、权重存储（${WEIGHTS%:/data}）、容器 $CONTAINER、环境文件 $ENVF"
  echo "  看日志：    docker logs -f $CONTAINER"
  echo "  停止：      docker stop $CONTAINER"
  echo "  再开：      docker start $CONTAINER"
  echo "  卸载：      bash node-install.sh --uninstall"
  echo "===================================================="
}

main() {
  parse_args "$@"
  choose_env_path
  setup_elevation
  if [ "$UNINSTALL" = 1 ]; then do_uninstall; fi
  load_credentials
  step_docker
  step_image
  step_env_file
  setup_gpu
  host_memory
  step_container
  step_checks
  summary
}

main "$@"
