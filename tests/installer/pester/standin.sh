#!/usr/bin/env bash
# Stand-in for the outside programs the Windows installer drives (wsl.exe,
# docker, nvidia-smi, msiexec.exe, powercfg.exe, ...). Each name in the
# sandbox's bin folder is a link to this file. A call is appended to
# $KS_CALLS as "name arg..." (shell-quoted); a script passed into the
# distribution is decoded and appended to $KS_CALLS.inner. Answers come from
# fixture files under $KS_FX; a missing fixture means the healthy answer.
set -u
name=${0##*/}
{
  printf '%s' "$name"
  printf ' %q' "$@"
  printf '\n'
} >>"$KS_CALLS"
[ "$name" = wsl.exe ] && printf 'WSL_UTF8=%s\n' "${WSL_UTF8-}" >>"$KS_CALLS.env"

fx() { cat "$KS_FX/$1" 2>/dev/null; }
# wsl.exe's own messages: UTF-16LE unless WSL_UTF8=1 is honoured; an older
# wsl.exe (fixture wsl.old) ignores it.
wsl_says() {
  if [ "${WSL_UTF8-}" = 1 ] && ! has wsl.old; then cat; else iconv -f UTF-8 -t UTF-16LE; fi
}
has() { [ -e "$KS_FX/$1" ]; }
img() { printf '%s/images/%s' "$KS_FX" "${1//\//%}"; }

docker_main() {
  case "${1-}" in
    info)
      has docker.down && { echo "Cannot connect to the Docker daemon" >&2; exit 1; }
      case " $* " in
        *Runtimes*) if has nvidia-runtime; then echo '{"nvidia":{},"runc":{}}'; else echo '{"runc":{}}'; fi ;;
        *ServerVersion*) echo "27.3.1" ;;
        *) echo "Server Version: 27.3.1" ;;
      esac ;;
    image) [ -e "$(img "$3")" ] || { echo "Error: No such image: $3" >&2; exit 1; } ;;
    images)
      for f in "$KS_FX"/images/*; do [ -e "$f" ] && { r=${f##*/}; echo "${r//%//}"; }; done ;;
    tag) [ -e "$(img "$2")" ] && : >"$(img "$3")" ;;
    load)
      t=$(fx load.tag); t=${t:-kestrune-node:latest}
      mkdir -p "$KS_FX/images"; : >"$(img "$t")"; echo "Loaded image: $t" ;;
    run)
      case " $* " in
        *" -d "*) has run.fail && { fx run.fail >&2; exit 125; }; echo 3f9c2a ;;
        *"nvidia-smi -L"*) has gpu.invisible || echo "GPU 0: NVIDIA GeForce RTX 4090 (UUID: GPU-0)" ;;
        *MemTotal*) m=$(fx memtotal); echo "MemTotal:       ${m:-65536000} kB" ;;
      esac ;;
    logs) fx logs ;;
    ps) echo "kestrune-node  Up 3 seconds" ;;
    port) fx ports ;;
    exec)
      case " $* " in
        *nvidia-smi*) echo "GPU 0: NVIDIA GeForce RTX 4090 (UUID: GPU-0)" ;;
        *df*) printf 'Filesystem Size Used Avail Use%% Mounted on\nshm 32G 0 32G 0%% /dev/shm\n' ;;
      esac ;;
  esac
  exit 0
}

inner() {
  local b64=${1#echo }
  b64=${b64%% *}
  local text
  text=$(printf '%s' "$b64" | base64 -d)
  { printf -- '--- inner\n%s\n' "$text"; } >>"$KS_CALLS.inner"
  case $text in
    *"command -v dockerd"*) has distro.broken && exit 1; exit 0 ;;
    *NVIDIA_CTK_MISSING*)
      if has toolkit.fails; then echo NVIDIA_CTK_MISSING; exit 20; fi
      : >"$KS_FX/nvidia-runtime"; exit 0 ;;
    *"apt-get install -y -q --no-install-recommends systemd"*) has systemd.fails && exit 12; exit 0 ;;
    *"docker load"*) docker_main load ;;
  esac
  exit 0
}

case $name in
  docker) docker_main "$@" ;;
  wsl.exe)
    case "${1-}" in
      -l) has distro && printf 'Ubuntu\r\nKestruneEngine\r\n' | wsl_says; exit 0 ;;
      --status) fx wsl.status | wsl_says; c=$(fx wsl.status.code); exit "${c:-0}" ;;
      --import) has import.fail && { fx import.fail | wsl_says; exit 1; }; : >"$KS_FX/distro"; exit 0 ;;
      --unregister) rm -f "$KS_FX/distro"; exit 0 ;;
      --install | --update) has wsl.install.fails && { echo "The service cannot be started (0x80070422)" | wsl_says; exit 1; }; exit 0 ;;
      -d)
        shift 4 # -d NAME -u root
        [ "${1-}" = -e ] && shift
        case "${1-}" in
          docker) shift; docker_main "$@" ;;
          bash) inner "$3" ;;
          cat) echo systemd; exit 0 ;;
        esac
        exit 0 ;;
    esac
    exit 0 ;;
  nvidia-smi) c=$(fx nvidia-smi); echo "${c:-NVIDIA GeForce RTX 4090, 24564}" ;;
  tar.exe) exec tar "$@" ;;
  curl.exe)
    # Tests never reach beyond loopback, whatever the script asks for.
    for a in "$@"; do
      case $a in
        http://127.0.0.1[:/]* | https://127.0.0.1[:/]* | http://localhost[:/]* | https://localhost[:/]*) ;;
        http://* | https://*) echo "curl: (6) Could not resolve host (test sandbox: loopback only)" >&2; exit 6 ;;
      esac
    done
    # Real curl, trusting the tests' own certificate authority only.
    if [ -n "${KS_TEST_CA-}" ]; then exec curl --cacert "$KS_TEST_CA" "$@"; fi
    exec curl "$@" ;;
  *) exit 0 ;;
esac
