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

# Docker's answer to a Go template it cannot evaluate.
bad_template() {
  echo "template parsing error: template: :1: unexpected \"$1\" in operand" >&2
  exit 1
}

docker_info() {
  if has docker.down; then
    echo "Cannot connect to the Docker daemon at unix:///var/run/docker.sock." >&2
    exit 1
  fi
  [ "${1-}" = --format ] || {
    echo "Server Version: 24.0.7"
    return 0
  }
  case $2 in
    '{{json .Runtimes}}')
      if has docker.nvidia-runtime; then echo '{"nvidia":{"path":"nvidia-container-runtime"},"runc":{"path":"runc"}}'; else echo '{"runc":{"path":"runc"}}'; fi
      ;;
    # Without json Go prints the map, where no name is quoted.
    '{{.Runtimes}}')
      if has docker.nvidia-runtime; then echo 'map[nvidia:{nvidia-container-runtime []} runc:{runc []}]'; else echo 'map[runc:{runc []}]'; fi
      ;;
    '{{.OperatingSystem}}') fx docker.os || echo "Debian GNU/Linux 12 (bookworm)" ;;
    *) bad_template "$2" ;;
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
    # Only the label lookup by index parses; anything else is Docker's error.
    local re='^\{\{ *index +\.Config\.Labels +"([^"]+)" *\}\}$' label=""
    [[ $fmt =~ $re ]] || bad_template "$fmt"
    if [ "${BASH_REMATCH[1]}" = org.kestrune.version ]; then label=$(cat "$(img_file "$ref")"); fi
    echo "${label:-<no value>}"
  else
    echo '[{"Id":"sha256:0"}]'
  fi
}

docker_images() {
  local f ref
  if [ "$1" != --format ] || [ "$2" != '{{.Repository}}:{{.Tag}}' ]; then bad_template "${2-}"; fi
  shift 2
  for f in /fx/images/*; do
    [ -e "$f" ] || continue
    ref=${f##*/}
    ref=${ref//%//}
    case $ref in "$1":*) echo "$ref" ;; esac
  done
}

# Containers: /fx/containers/<name> holds "status|image"; the fixture
# docker.containers adds the machine's other containers as "name|status|image".
container_rows() {
  local f
  for f in /fx/containers/*; do
    [ -e "$f" ] || continue
    printf '%s|%s\n' "${f##*/}" "$(cat "$f")"
  done
  fx docker.containers || true
}

# A command run inside a throwaway container of the image, as the image's own
# sh would run it: the script with its arguments, where /proc/meminfo is the
# container's view (the fixture docker.container-mem in GiB, else 96; not a
# number: no MemTotal line) and /data is the volume when it is mounted there.
# The script's own text and argument order decide what lands where.
container_sh() {
  local volume=$1 script view
  shift
  if [ "${1-}" != -c ] || [ "$#" -lt 2 ]; then
    echo "stub docker: sh in the image without -c SCRIPT: $*" >&2
    exit 99
  fi
  script=$2
  shift 2
  view=$(mktemp -d /tmp/container.XXXXXX)
  mkdir -p "$view/data"
  local mem
  mem=$(fx docker.container-mem || echo 96)
  case $mem in
    '' | *[!0-9]*) printf 'MemFree:        1024 kB\n' >"$view/meminfo" ;;
    *) printf 'MemTotal:       %d kB\nMemFree:        1024 kB\n' $((mem * 1048576)) >"$view/meminfo" ;;
  esac
  script=${script//\/proc\/meminfo/$view/meminfo}
  if [ "$volume" = 1 ]; then
    if has docker.volume-write-fails; then
      rm -rf "$view"
      return 1
    fi
    script=${script//\/data\//\/fx\/volume\/}
  else
    script=${script//\/data\//$view\/data\/}
  fi
  local rc=0
  PATH=/tools /tools/sh -c "$script" "$@" || rc=$?
  rm -rf "$view"
  return "$rc"
}

# run [OPTION...] IMAGE [ARG...]: options with a value as the installer uses
# them; anything else is an error, as it would be to Docker.
docker_run() {
  local detach=0 rm=0 entry="" name="" image="" volume=0
  while [ "$#" -gt 0 ]; do
    case $1 in
      -d) detach=1; shift ;;
      --rm) rm=1; shift ;;
      --name) name=$2; shift 2 ;;
      --entrypoint) entry=$2; shift 2 ;;
      -v)
        if [ "$2" = kestrune-merrow:/data ]; then volume=1; fi
        shift 2
        ;;
      --restart | --gpus | --device | --platform | --shm-size | --ulimit | --env-file) shift 2 ;;
      -*) echo "unknown flag: $1" >&2; exit 125 ;;
      *) image=$1; shift; break ;;
    esac
  done
  if [ -z "$image" ]; then
    echo '"docker run" requires at least 1 argument.' >&2
    exit 125
  fi
  if [ "$detach" = 1 ]; then
    if has docker.run-fails; then
      echo "docker: Error response from daemon: driver failed programming external connectivity." >&2
      exit 125
    fi
    echo "Up 4 seconds|$image" >"/fx/containers/${name:-anon$$}"
    echo "c0ffee0123456789abcdef0123456789abcdef0123456789abcdef0123456789"
    return 0
  fi
  # A throwaway container without --rm stays behind, stopped.
  if [ "$rm" = 0 ]; then echo "Exited (0) 1 second ago|$image" >"/fx/containers/throwaway$$"; fi
  case $entry in
    nvidia-smi)
      if [ "$*" != -L ]; then
        echo "stub nvidia-smi in the image: unexpected $*" >&2
        exit 99
      fi
      if has docker.smi-empty; then return 0; fi
      echo "GPU 0: NVIDIA GeForce RTX 4090 (UUID: GPU-11111111-2222-3333-4444-555555555555)"
      ;;
    sh) container_sh "$volume" "$@" ;;
    *)
      echo "stub docker: no command for a throwaway container: ${entry:-none} $*" >&2
      exit 99
      ;;
  esac
}

# logs [--tail N] NAME: the fixture docker.logs, of which the last N lines.
docker_logs() {
  local tail=""
  if [ "${1-}" = --tail ]; then
    tail=$2
    shift 2
  fi
  [ "$#" = 1 ] || { echo "stub docker logs: unexpected $*" >&2; exit 99; }
  has docker.logs || return 0
  if [ -n "$tail" ]; then /tools/tail -n "$tail" /fx/docker.logs; else cat /fx/docker.logs; fi
}

# exec NAME nvidia-smi --query-gpu=FIELDS --format=csv,noheader: the fields
# asked for, in the order asked (a card of the fixture docker.exec-smi-card,
# "name|memory.total|driver_version", else an RTX 4090).
docker_exec_smi() {
  local q="" fmt="" a card f out=""
  for a in "$@"; do
    case $a in
      --query-gpu=*) q=${a#--query-gpu=} ;;
      --format=*) fmt=${a#--format=} ;;
      *) echo "stub nvidia-smi: unexpected $a" >&2; return 6 ;;
    esac
  done
  [ "$fmt" = csv,noheader ] || { echo "stub nvidia-smi: unexpected format $fmt" >&2; return 6; }
  card=$(fx docker.exec-smi-card || echo "NVIDIA GeForce RTX 4090|24564 MiB|550.54.14")
  local -A field
  IFS='|' read -r 'field[name]' 'field[memory.total]' 'field[driver_version]' <<<"$card"
  IFS=, read -ra want <<<"$q"
  for f in "${want[@]}"; do
    [ -n "${field[$f]+x}" ] || { echo "Field \"$f\" is not a valid field to query." >&2; return 2; }
    out+="${out:+, }${field[$f]}"
  done
  printf '%s\n' "$out"
}

# ps [-a] [--filter name=REGEX] --format TEMPLATE: names match unanchored, as
# Docker's name filter does; without -a only running containers.
docker_ps() {
  local all=0 filter="" fmt="" n st im line
  while [ "$#" -gt 0 ]; do
    case $1 in
      -a) all=1; shift ;;
      --filter)
        case $2 in name=*) filter=${2#name=} ;; *) echo "Error: invalid filter '$2'" >&2; exit 1 ;; esac
        shift 2
        ;;
      --format) fmt=$2; shift 2 ;;
      *) echo "stub docker ps: unexpected $1" >&2; exit 99 ;;
    esac
  done
  case $fmt in
    '{{.Names}}' | '{{.Names}}  {{.Status}}  {{.Image}}') ;;
    *) bad_template "$fmt" ;;
  esac
  container_rows | while IFS='|' read -r n st im; do
    [ -n "$n" ] || continue
    if [ "$all" = 0 ]; then case $st in Up*) ;; *) continue ;; esac; fi
    if [ -n "$filter" ] && ! printf '%s\n' "$n" | grep -qE -- "$filter"; then continue; fi
    line=${fmt//'{{.Names}}'/$n}
    line=${line//'{{.Status}}'/$st}
    printf '%s\n' "${line//'{{.Image}}'/$im}"
  done
}

docker_main() {
  if has docker.user-denied && [ -z "${KSTUB_SUDO-}" ]; then
    echo "permission denied while trying to connect to the Docker daemon socket" >&2
    exit 1
  fi
  case ${1-} in
    --version)
      if has docker.podman; then
        echo "Emulate Docker CLI using podman. Create /etc/containers/nodocker to quiet msg." >&2
        echo "podman version 4.9.4"
      else
        echo "Docker version 24.0.7, build afdd53b"
      fi
      ;;
    info) shift; docker_info "$@" ;;
    image)
      [ "${2-}" = inspect ] || exit 0
      shift 2
      docker_image_inspect "$@"
      ;;
    images)
      shift
      docker_images "$@"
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
    volume) : ;;
    rm)
      shift
      for a in "$@"; do [ "$a" = -f ] || rm -f "/fx/containers/$a"; done
      ;;
    run) shift; docker_run "$@" ;;
    exec)
      case " $* " in
        *" nvidia-smi "*)
          shift 3
          docker_exec_smi "$@"
          ;;
        *" df "*) printf '%s\n' "Filesystem      Size  Used Avail Use% Mounted on" "shm              30G     0   30G   0% /dev/shm" ;;
      esac
      ;;
    ps) shift; docker_ps "$@" ;;
    port) fx docker.ports || true ;;
    logs) shift; docker_logs "$@" ;;
    *)
      echo "stub docker: unexpected call: $*" >&2
      exit 99
      ;;
  esac
}

# An HTTP error answer: with -f/--fail curl prints its error and exits 22,
# without it the error page is the body and the status 0.
http_error() {
  local code=$1 body=$2
  if [ "$fail" = 1 ]; then
    echo "curl: (22) The requested URL returned error: $code" >&2
    exit 22
  fi
  if [ -n "$out" ]; then printf '%s\n' "$body" >"$out"; else printf '%s\n' "$body"; fi
}

curl_main() {
  local args=" $* " out="" prev="" url="" fail=0 proto="" a
  for a in "$@"; do
    if [ "$prev" = -o ]; then out=$a; fi
    if [ "$prev" = --proto ]; then proto=$a; fi
    case $a in --fail | -f* | -[a-zA-Z]*f*) [ "$prev" = -o ] || [ "$prev" = -w ] || fail=1 ;; esac
    prev=$a
    url=$a
  done
  case $proto,$url in
    =https,https://* | =http,http://* | ,*) ;;
    *)
      echo "curl: (1) Protocol \"${url%%:*}\" disabled" >&2
      exit 1
      ;;
  esac
  case $args in
    *"/node/claim "*)
      cat >/calls/claim-body
      if has curl.claim; then
        if has curl.claim-status; then http_error "$(fx curl.claim-status)" "$(fx curl.claim)"; else fx curl.claim; fi
      else
        echo "curl: (7) Failed to connect to ${url#*//} port 443: Connection refused" >&2
        exit 7
      fi
      ;;
    *"%{redirect_url}"*)
      if has curl.redirect; then fx curl.redirect; else
        echo "curl: (28) Connection timed out after 15001 milliseconds" >&2
        exit 28
      fi
      ;;
    *)
      local page="/fx/web/${url//\//%}"
      if [ -n "$out" ] && has curl.package && [ "${url##*/}" = kestrune-node.tar.gz ]; then
        cp /fx/curl.package "$out"
      elif [ -e "$page" ]; then
        if [ -n "$out" ]; then cp "$page" "$out"; else cat "$page"; fi
      else
        http_error 404 "<html><body>404 Not Found</body></html>"
      fi
      ;;
  esac
}

# apt-get, dnf, yum, pacman
package_main() {
  # apt-get.locked N: the first N calls find dpkg's lock held (N "always": never free).
  if [ "$name" = apt-get ] && has apt-get.locked; then
    local held n=0
    held=$(fx apt-get.locked)
    n=$(cat /fx/apt-get.lock-count 2>/dev/null || echo 0)
    echo $((n + 1)) >/fx/apt-get.lock-count
    if [ "$held" = always ] || [ "$n" -lt "$held" ]; then
      echo "E: Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 812 (unattended-upgr)" >&2
      echo "E: Unable to acquire the dpkg frontend lock (/var/lib/dpkg/lock-frontend), is another process using it?" >&2
      exit 100
    fi
  fi
  case " $* " in
    *" install "* | *" -S"*)
      # Without its yes option a package manager asks, finds no terminal to
      # answer and gives up.
      case "$name $* " in
        "pacman "*" --noconfirm "* | apt-get*" -y "* | dnf*" -y "* | yum*" -y "*) ;;
        pacman*)
          echo ":: Proceed with installation? [Y/n]" >&2
          echo "error: failed to commit transaction (unexpected error)" >&2
          exit 1
          ;;
        *)
          echo "Do you want to continue? [Y/n] Abort." >&2
          exit 1
          ;;
      esac
      # Without the non-interactive front end debconf would wait for answers.
      if [ "$name" = apt-get ] && [ "${DEBIAN_FRONTEND-}" != noninteractive ]; then
        echo "debconf: unable to initialize frontend: Dialog" >&2
        echo "E: Sub-process /usr/bin/dpkg returned an error code (1)" >&2
        exit 100
      fi
      if has "$name.fails"; then
        echo "E: Unable to locate package" >&2
        exit 100
      fi
      case " $* " in
        *" docker.io "* | *" docker "*)
          enable_stub docker
          # RHEL family: the package "docker" is podman's imitation.
          if has "$name.docker-is-podman"; then touch /fx/docker.podman; fi
          ;;
        *" nvidia-container-toolkit "*)
          if has toolkit.from-repo && { [ -s /etc/apt/sources.list.d/nvidia-container-toolkit.list ] ||
            [ -s /etc/yum.repos.d/nvidia-container-toolkit.repo ]; }; then
            :
          elif has toolkit.missing; then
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
  systemctl | service)
    # systemctl works only where systemd runs (it marks that with /run/systemd/system).
    if [ "$name" = systemctl ] && [ ! -d /run/systemd/system ]; then
      echo "System has not been booted with systemd as init system (PID 1). Can't operate." >&2
      echo "Failed to connect to bus: Host is down" >&2
      exit 1
    fi
    # Only Docker's own unit, with the verbs the installer uses.
    case "$name $*" in
      "systemctl enable --now docker" | "systemctl restart docker" | "service docker start" | \
        "service docker restart") ;;
      *)
        echo "stub $name: unexpected $*" >&2
        exit 5
        ;;
    esac
    if has "$name.starts-docker"; then rm -f /fx/docker.down; fi
    if has nvidia-ctk.configured; then touch /fx/docker.nvidia-runtime; fi
    ;;
  gpg)
    # Key fixtures hold lines "pub FINGERPRINT" / "sub FINGERPRINT".
    case " $* " in
      *" --dearmor "*) cat ;;
      *" show-only "*)
        while read -r kind fpr; do
          case $kind in pub | sub) printf '%s:-:4096:1:%s:1506550000:::-:\nfpr:::::::::%s:\n' "$kind" "${fpr: -16}" "$fpr" ;; esac
        done
        ;;
      *) echo "stub gpg: unexpected call: $*" >&2; exit 2 ;;
    esac
    ;;
  nvidia-ctk) touch /fx/nvidia-ctk.configured ;;
  nvidia-smi) echo "GPU 0: NVIDIA GeForce RTX 4090" ;;
  # Like sudo's env_reset: the command sees a fresh environment with the
  # secure path, the target's HOME and who asked.
  # For an ordinary user's run it becomes root through /priv/setpriv.
  sudo)
    become=()
    if [ "$EUID" != 0 ]; then become=(/priv/setpriv --reuid=0 --regid=0 --clear-groups); fi
    exec ${become[@]+"${become[@]}"} /tools/env -i PATH=/stubs:/tools HOME=/root LANG=C.UTF-8 KSTUB_SUDO=1 \
      SUDO_USER="$(fx sudo-user || echo bob)" SUDO_UID="$(fx id-u || echo "$EUID")" "$@"
    ;;
  uname)
    [ "$#" = 1 ] || { echo "stub uname: one option at a time, not $*" >&2; exit 1; }
    case ${1-} in
      -s) fx uname-s || echo Linux ;;
      -m) fx uname-m || echo x86_64 ;;
      -r) fx uname-r || echo 6.1.0-18-amd64 ;;
      -n) fx hostname || echo rig-01 ;;
      *) echo "uname: invalid option -- '${1#-}'" >&2; exit 1 ;;
    esac
    ;;
  hostname) fx hostname || echo rig-01 ;;
  id)
    # The user id only: "id" alone or with -g, -n is a different answer.
    if [ "$*" != -u ]; then
      echo "stub id: unexpected $*" >&2
      exit 1
    fi
    fx id-u || echo "$EUID"
    ;;
  df)
    # /fx/df/<path with / as %> holds "free-GiB mount-point"; default 20 GiB on /.
    # The block size follows the options as df's does: -k 1024 bytes, -P
    # alone POSIX's 512, neither df's own 1024; -h is for people only.
    block=1024 header=1024-blocks human=0 path=""
    for a in "$@"; do
      case $a in
        -Pk | -kP) block=1024 header=1024-blocks ;;
        -P) if [ "$header" != k ]; then block=512 header=512-blocks; fi ;;
        -k) block=1024 header=k ;;
        -h) human=1 ;;
        --) ;;
        -*) echo "df: invalid option -- '${a#-}'" >&2; exit 1 ;;
        *) path=$a ;;
      esac
    done
    [ "$header" = k ] && header=1024-blocks
    read -r free mnt <<<"$(fx "df/${path//\//%}" || echo "20 /")"
    if [ "$human" = 1 ]; then
      echo "Filesystem      Size  Used Avail Use% Mounted on"
      echo "/dev/vda1       999G  1.0K  ${free}G   1% $mnt"
    else
      echo "Filesystem     $header      Used  Available Capacity Mounted on"
      echo "/dev/vda1       999999999  1 $((free * 1073741824 / block)) 1% $mnt"
    fi
    ;;
  sleep) : ;;
  sysctl)
    # Only the one name the installer asks for, in bytes.
    if [ "$*" != "-n hw.memsize" ]; then
      echo "sysctl: unknown oid '${*: -1}'" >&2
      exit 1
    fi
    fx mac-mem-bytes || echo 34359738368
    ;;
  open) : ;;
  powershell.exe)
    # The two questions the installer asks, word for word: the memory in bytes
    # and the user's folder.
    case "$*" in
      "-NoProfile -NonInteractive -Command (Get-CimInstance Win32_ComputerSystem).TotalPhysicalMemory")
        fx win-mem-bytes
        ;;
      '-NoProfile -NonInteractive -Command [Environment]::GetFolderPath("UserProfile")') fx win-home ;;
      *)
        echo "stub powershell.exe: unexpected $*" >&2
        exit 1
        ;;
    esac
    ;;
  cmd.exe) : ;;
  wsl.exe) [ "$*" = --shutdown ] || { echo "stub wsl.exe: unexpected $*" >&2; exit 1; } ;;
  *)
    echo "stub: no stand-in for $name" >&2
    exit 127
    ;;
esac
