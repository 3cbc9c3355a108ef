#!/usr/bin/env bash
# Stand-in for every outside command the node installer drives (docker, curl,
# package managers, systemctl, sudo, uname, ...). Each command name in the
# private root's /stubs is a symlink to this file. A call is appended to
# /calls/all.log as "name arg..." (shell-quoted); the answer comes from the
# fixture files under /fx, which the test prepared. A missing fixture means the
# plain, healthy answer.
set -u

name=${0##*/}
{
  printf '%s' "$name"
  printf ' %q' "$@"
  printf '\n'
} >>/calls/all.log

fx() { cat "/fx/$1" 2>/dev/null; }
has() { [ -e "/fx/$1" ]; }
# Image references become file names in /fx/images.
img_file() { printf '/fx/images/%s' "${1//\//%}"; }
enable_stub() { ln -sf .stub "/stubs/$1"; }

docker_info() {
  if has docker.down; then
    echo "Cannot connect to the Docker daemon at unix:///var/run/docker.sock." >&2
    exit 1
  fi
  case " $* " in
    *" --format "*) if has docker.nvidia-runtime; then echo '{"nvidia":{},"runc":{}}'; else echo '{"runc":{}}'; fi ;;
    *) echo "Server Version: 24.0.7" ;;
  esac
}

docker_image_inspect() {
  local fmt="" ref
  if [ "${1-}" = -f ]; then
    fmt=$2
    shift 2
  fi
  ref=$1
  if [ ! -e "$(img_file "$ref")" ]; then
    echo "Error: No such image: $ref" >&2
    exit 1
  fi
  if [ -n "$fmt" ]; then
    label=$(cat "$(img_file "$ref")")
    echo "${label:-<no value>}"
  else
    echo '[{"Id":"sha256:0"}]'
  fi
}

docker_images() {
  local f ref
  for f in /fx/images/*; do
    [ -e "$f" ] || continue
    ref=${f##*/}
    ref=${ref//%//}
    case $ref in "$1":*) echo "$ref" ;; esac
  done
}

docker_run() {
  local args=" $* " entry="" prev=""
  for a in "$@"; do
    if [ "$prev" = --entrypoint ]; then entry=$a; fi
    prev=$a
  done
  case $args in
    *" -d "*)
      if has docker.run-fails; then
        echo "docker: Error response from daemon: driver failed programming external connectivity." >&2
        exit 125
      fi
      touch /fx/state.container-running
      echo "c0ffee0123456789abcdef"
      return 0
      ;;
  esac
  case $entry in
    nvidia-smi)
      if has docker.smi-empty; then return 0; fi
      echo "GPU 0: NVIDIA GeForce RTX 4090 (UUID: GPU-11111111-2222-3333-4444-555555555555)"
      ;;
    sh)
      case $args in
        *MemTotal*) fx docker.container-mem || echo 96 ;;
        *hardware_*)
          if has docker.volume-write-fails; then return 1; fi
          # the last two arguments are the file name and the number
          local n=$# file value
          file=${*:n-1:1}
          value=${*:n:1}
          printf '%s\n' "$value" >"/fx/volume/$file"
          ;;
      esac
      ;;
  esac
}

docker_main() {
  if has docker.user-denied && [ -z "${KSTUB_SUDO-}" ]; then
    echo "permission denied while trying to connect to the Docker daemon socket" >&2
    exit 1
  fi
  case ${1-} in
    --version) echo "Docker version 24.0.7, build afdd53b" ;;
    info) shift; docker_info "$@" ;;
    image)
      [ "${2-}" = inspect ] || exit 0
      shift 2
      docker_image_inspect "$@"
      ;;
    images)
      shift
      while [ "$#" -gt 1 ]; do shift; done
      docker_images "$1"
      ;;
    rmi)
      shift
      for a in "$@"; do [ "$a" = -f ] || rm -f "$(img_file "$a")"; done
      ;;
    tag) cp "$(img_file "$2")" "$(img_file "$3")" ;;
    pull)
      if has docker.pull-label; then
        echo "latest: Pulling from library/kestrune-node"
        echo "Status: Downloaded newer image for $2"
        cp /fx/docker.pull-label "$(img_file "$2")"
      else
        echo "Error response from daemon: pull access denied for ${2%%:*}, repository does not exist" >&2
        exit 1
      fi
      ;;
    load)
      # The package fixture lists "tag label" pairs, one image per line.
      while read -r ref label; do
        [ -n "$ref" ] || continue
        printf '%s' "$label" >"$(img_file "$ref")"
        echo "Loaded image: $ref"
      done <"$3"
      ;;
    volume | rm) : ;;
    run) shift; docker_run "$@" ;;
    exec)
      case " $* " in
        *" nvidia-smi "*) fx docker.exec-smi || echo "NVIDIA GeForce RTX 4090, 24564 MiB, 550.54.14" ;;
        *" df "*) printf '%s\n' "Filesystem      Size  Used Avail Use% Mounted on" "shm              30G     0   30G   0% /dev/shm" ;;
      esac
      ;;
    ps)
      case " $* " in
        *" -a "*) echo "kestrune-node  Up 4 seconds  kestrune-node:latest" ;;
        *) fx docker.running || true ;;
      esac
      ;;
    port) fx docker.ports || true ;;
    logs) fx docker.logs || true ;;
    *)
      echo "stub docker: unexpected call: $*" >&2
      exit 99
      ;;
  esac
}

curl_main() {
  local args=" $* " out="" prev="" url=""
  for a in "$@"; do
    if [ "$prev" = -o ]; then out=$a; fi
    prev=$a
    url=$a
  done
  case $args in
    *"/node/claim "*)
      cat >/calls/claim-body
      if has curl.claim; then fx curl.claim; else
        echo "curl: (22) The requested URL returned error: 404" >&2
        exit 22
      fi
      ;;
    *"%{redirect_url}"*)
      if has curl.redirect; then fx curl.redirect; else
        echo "curl: (28) Connection timed out after 15001 milliseconds" >&2
        exit 28
      fi
      ;;
    *)
      if [ -n "$out" ] && has curl.package && [ "${url##*/}" = kestrune-node.tar.gz ]; then
        cp /fx/curl.package "$out"
      else
        echo "curl: (22) The requested URL returned error: 404" >&2
        exit 22
      fi
      ;;
  esac
}

# apt-get, dnf, yum, pacman
package_main() {
  case " $* " in
    *" install "* | *" -S"*)
      if has "$name.fails"; then
        echo "E: Unable to locate package" >&2
        exit 100
      fi
      case " $* " in
        *" docker.io "* | *" docker "*) enable_stub docker ;;
        *" nvidia-container-toolkit "*)
          if has toolkit.missing; then
            echo "E: Unable to locate package nvidia-container-toolkit" >&2
            exit 100
          fi
          enable_stub nvidia-ctk
          ;;
      esac
      echo "Setting up packages ... done"
      ;;
  esac
}

case $name in
  docker) docker_main "$@" ;;
  curl) curl_main "$@" ;;
  apt-get | dnf | yum | pacman) package_main "$@" ;;
  systemctl)
    if has systemctl.starts-docker; then rm -f /fx/docker.down; fi
    if has nvidia-ctk.configured; then touch /fx/docker.nvidia-runtime; fi
    ;;
  nvidia-ctk) touch /fx/nvidia-ctk.configured ;;
  nvidia-smi) echo "GPU 0: NVIDIA GeForce RTX 4090" ;;
  sudo) KSTUB_SUDO=1 exec "$@" ;;
  uname)
    case ${1-} in
      -s) fx uname-s || echo Linux ;;
      -m) fx uname-m || echo x86_64 ;;
      -r) fx uname-r || echo 6.1.0-18-amd64 ;;
      -n) fx hostname || echo rig-01 ;;
    esac
    ;;
  hostname) fx hostname || echo rig-01 ;;
  id) fx id-u || echo 0 ;;
  df)
    # /fx/df/<path with / as %> holds "free-GiB mount-point"; default 20 GiB on /.
    path=${*: -1}
    read -r free mnt <<<"$(fx "df/${path//\//%}" || echo "20 /")"
    echo "Filesystem     1024-blocks      Used  Available Capacity Mounted on"
    echo "/dev/vda1       999999999  1 $((free * 1048576)) 1% $mnt"
    ;;
  sleep) : ;;
  sysctl) fx mac-mem-bytes || echo 34359738368 ;;
  open) : ;;
  powershell.exe)
    case " $* " in
      *TotalPhysicalMemory*) fx win-mem-bytes ;;
      *UserProfile*) fx win-home ;;
    esac
    ;;
  cmd.exe) : ;;
  wsl.exe) : ;;
  *)
    echo "stub: no stand-in for $name" >&2
    exit 127
    ;;
esac
