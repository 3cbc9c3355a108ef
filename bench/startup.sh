#!/usr/bin/env bash
# Start-up time of the command line, side by side in one run:
#   - `kestrune version` against a C program printing the same line,
#   - `kestrune status` against the simulated platform (signed out), and
#     curl making the same two requests,
#   - the agent's start-to-ready time (until its port answers the ping).
# Each case runs interleaved with the others, round after round, so that the
# shared machine's noise falls on all of them alike; medians are printed.
#
#   bench/startup.sh [BUILD_DIR] [ROUNDS]     (default build/release, 200)
#
# BUILD_DIR must have `kestrune` and `kestrune-devcenter` built.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/lib/loopback.sh
source scripts/lib/loopback.sh

build=${1:-build/release}
rounds=${2:-200}
kestrune="$build/src/kestrune"
devcenter="$build/tools/devcenter/kestrune-devcenter"
for f in "$kestrune" "$devcenter"; do
  [ -x "$f" ] || { echo "startup.sh: $f is not built" >&2; exit 1; }
done

scratch_dir
work=$scratch

# The reference: a C program printing the very line `version` prints.
line=$(HOME="$work" "$kestrune" version)
printf '#include <stdio.h>\nint main(void) { puts("%s"); return 0; }\n' "$line" >"$work/ref.c"
cc -O2 -o "$work/ref" "$work/ref.c"
[ "$("$work/ref")" = "$line" ] || { echo "startup.sh: the reference prints something else" >&2; exit 1; }

loopback_no_proxy
"$devcenter" --port 0 --quiet >"$work/sim.log" 2>&1 &
pids+=("$!")
sim_port=$(wait_number "$work/sim.log") || { echo "startup.sh: no simulator" >&2; exit 1; }
url=http://127.0.0.1:$sim_port

mkdir -m 700 "$work/home"
export HOME="$work/home" KESTRUNE_CENTER="$url" KESTRUNE_WRENLY_BASE="$url"
case "$("$kestrune" status)" in 未登录。*) ;; *) echo "startup.sh: status failed" >&2; exit 1 ;; esac

g++ -O2 -std=c++20 -o "$work/timer" bench/startup_timer.cpp
"$work/timer" "$rounds" "$work/ref" "$kestrune" "$url"
