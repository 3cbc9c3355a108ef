#!/usr/bin/env bash
# The window through assistive technology and the keyboard alone: `kestrune
# ui` under Xvfb against the simulated platform, on a private D-Bus session
# with its own AT-SPI bus; atspi_test.py drives it by roles and names
# (python3-pyatspi) and by keys (xdotool).
#
# usage: atspi_test.sh KESTRUNE DEVCENTER atspi_test.py CASE
#   CASE: atspi (sign in and read the figures through the accessibility API)
#         keys  (sign in, go to the install page, start a checkup: keys only)
# Exits 77 (skipped) with the reason when something it needs cannot start.
set -euo pipefail

kestrune=$1
devcenter=$2
script=$3
case_name=$4

skip() {
  echo "SKIP: $*"
  exit 77
}

for tool in Xvfb dbus-daemon xdotool; do
  command -v "$tool" >/dev/null 2>&1 || skip "$tool is not installed"
done
launcher=/usr/libexec/at-spi-bus-launcher
[[ -x $launcher ]] || skip "at-spi2-core (at-spi-bus-launcher) is not installed"
/usr/bin/python3 -c 'import pyatspi' 2>/dev/null || skip "python3-pyatspi is not installed"

tmp=$(mktemp -d)
pids=()
# shellcheck disable=SC2317  # run by the trap
cleanup() {
  local p i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    p=${pids[i]}
    kill "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  if [[ -n ${DBUS_SESSION_BUS_PID:-} ]]; then kill "$DBUS_SESSION_BUS_PID" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT

# Waits up to 10 s for a number in a file (the last of the first line that
# has one: a port after its address); prints it.
wait_number() {
  local f=$1 n
  for _ in $(seq 100); do
    n=$(grep -m1 -E '[0-9]' "$f" 2>/dev/null | grep -Eo '[0-9]+' | tail -1 || true)
    if [[ -n $n ]]; then
      echo "$n"
      return 0
    fi
    sleep 0.1
  done
  return 1
}

export HOME=$tmp/home
mkdir -p "$HOME"
export XDG_RUNTIME_DIR=$tmp/run
mkdir "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset WAYLAND_DISPLAY QT_QPA_PLATFORM http_proxy https_proxy HTTP_PROXY HTTPS_PROXY
export NO_PROXY=127.0.0.1,localhost,::1

Xvfb -displayfd 3 -screen 0 1280x900x24 -nolisten tcp 3>"$tmp/display" >"$tmp/xvfb.log" 2>&1 &
pids+=($!)
display=$(wait_number "$tmp/display") || skip "Xvfb did not start"
export DISPLAY=:$display

eval "$(dbus-daemon --session --fork --print-address=1 --print-pid=1 |
  { read -r addr; read -r pid; echo "DBUS_SESSION_BUS_ADDRESS='$addr' DBUS_SESSION_BUS_PID=$pid"; })" ||
  skip "no private D-Bus session could be started"
export DBUS_SESSION_BUS_ADDRESS DBUS_SESSION_BUS_PID
"$launcher" --launch-immediately >"$tmp/atspi.log" 2>&1 &
pids+=($!)
# The bus is there once the session bus knows its name.
for _ in $(seq 50); do
  if dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus org.a11y.Bus.GetAddress \
    >/dev/null 2>&1; then
    break
  fi
  sleep 0.1
done
dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus org.a11y.Bus.GetAddress \
  >/dev/null 2>&1 || skip "the AT-SPI bus did not start"

"$devcenter" --port 0 >"$tmp/devcenter.log" 2>&1 &
pids+=($!)
port=$(wait_number "$tmp/devcenter.log") || {
  cat "$tmp/devcenter.log"
  echo "the simulated platform printed no address"
  exit 1
}
export KESTRUNE_CENTER=http://127.0.0.1:$port KESTRUNE_WRENLY_BASE=http://127.0.0.1:$port

QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 QT_ACCESSIBILITY=1 "$kestrune" ui >"$tmp/ui.log" 2>&1 &
ui_pid=$!
pids+=("$ui_pid")

status=0
/usr/bin/python3 "$script" "$case_name" "$ui_pid" || status=$?
if [[ $status -ne 0 && $status -ne 77 ]]; then
  echo "--- the window's output:"
  tail -n 40 "$tmp/ui.log"
fi
exit "$status"
