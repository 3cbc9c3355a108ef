#!/usr/bin/env bash
# Load on the agent's HTTP service, against a minimal Node.js http server in
# the same run.
#
#   bench/agent_load.sh [BUILD_DIR]      (default build/release)
#
# Starts `kestrune agent` with a temporary HOME and runs wrk (64 connections,
# 10 s) on /api/ping; starts bench/agent/agent_bench_server (the same service
# with a 400-line run, once finished and once still running) and runs wrk on
# /api/install/status with the access token; runs the same wrk against a
# Node.js server answering with bytes of the same size. Prints requests per
# second, p99 latency and the ratios to Node, and the resident memory at idle
# and after the load. Needs wrk and node.
set -euo pipefail

BUILD=${1:-build/release}
BIN=$BUILD/src/kestrune
SRV=$BUILD/bench/agent/agent_bench_server
CONNS=${CONNS:-64}
DURATION=${DURATION:-10s}
THREADS=${WRK_THREADS:-4}

for f in "$BIN" "$SRV"; do
  [[ -x $f ]] || { echo "missing $f (build it: cmake --build $BUILD)" >&2; exit 2; }
done
command -v wrk >/dev/null || { echo "wrk not found" >&2; exit 2; }
command -v node >/dev/null || { echo "node not found" >&2; exit 2; }

tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

# Waits until FILE holds a line matching REGEX; prints the first number after it.
wait_port() {
  local file=$1 regex=$2 i
  for ((i = 0; i < 200; i++)); do
    if grep -qE "$regex" "$file" 2>/dev/null; then
      grep -oE "${regex}[0-9]+" "$file" | head -1 | grep -oE '[0-9]+$'
      return 0
    fi
    sleep 0.05
  done
  echo "no port in $file:" >&2
  cat "$file" >&2
  return 1
}

rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

# wrk URL [HEADER] -> "requests_per_second p99_ms non2xx"
load() {
  local out hdr=()
  [[ -n ${2:-} ]] && hdr=(-H "$2")
  out=$(wrk -t"$THREADS" -c"$CONNS" -d"$DURATION" --latency "${hdr[@]}" "$1")
  awk '
    /Requests\/sec:/ { rps = $2 }
    $1 == "99%" {
      v = $2
      if (v ~ /us$/) { sub(/us$/, "", v); p = v / 1000 }
      else if (v ~ /ms$/) { sub(/ms$/, "", v); p = v }
      else if (v ~ /s$/) { sub(/s$/, "", v); p = v * 1000 }
    }
    /Non-2xx/ { bad = $NF }
    END { printf "%s %.3f %s\n", rps, p, (bad == "" ? 0 : bad) }' <<<"$out"
}

mkdir -p "$tmp/home-agent" "$tmp/home-srv"
HOME=$tmp/home-agent KESTRUNE_CENTER=http://127.0.0.1:9 "$BIN" agent >"$tmp/agent.out" 2>&1 &
agent_pid=$!
pids+=("$agent_pid")
agent_port=$(wait_port "$tmp/agent.out" 'http://127\.0\.0\.1:')

HOME=$tmp/home-srv KESTRUNE_CENTER=http://127.0.0.1:9 "$SRV" >"$tmp/srv.out" 2>&1 &
pids+=("$!")
srv_port=$(wait_port "$tmp/srv.out" 'port ')
srv_pid=${pids[-1]}
srv_tok=$(awk '/^token / {print $2}' "$tmp/srv.out")

mkdir -p "$tmp/home-run"
HOME=$tmp/home-run KESTRUNE_CENTER=http://127.0.0.1:9 "$SRV" running >"$tmp/run.out" 2>&1 &
pids+=("$!")
run_port=$(wait_port "$tmp/run.out" 'port ')
run_pid=${pids[-1]}
run_tok=$(awk '/^token / {print $2}' "$tmp/run.out")

status_bytes=$(curl -s -H "X-Kestrune-Token: $srv_tok" \
  "http://127.0.0.1:$srv_port/api/install/status" | wc -c)

# The Node reference answers the ping with the ping's bytes and anything else
# with a body of the status reply's size.
cat >"$tmp/node.js" <<'EOF'
const http = require('http');
const ping = '{"ok":true,"version":"0.4.19"}\n';
const status = '{"lines":"' + 'x'.repeat(Math.max(0, Number(process.argv[2]) - 13)) + '"}\n';
const srv = http.createServer((req, res) => {
  const body = req.url === '/api/ping' ? ping : status;
  res.writeHead(200, {'Content-Type': 'application/json; charset=utf-8',
                      'Content-Length': Buffer.byteLength(body)});
  res.end(body);
});
srv.listen(0, '127.0.0.1', () => console.log('port ' + srv.address().port));
EOF
node "$tmp/node.js" "$status_bytes" >"$tmp/node.out" 2>&1 &
pids+=("$!")
node_port=$(wait_port "$tmp/node.out" 'port ')

sleep 1
idle=$(rss_kib "$agent_pid")
srv_idle=$(rss_kib "$srv_pid")

read -r a_ping a_ping_p99 a_ping_bad < <(load "http://127.0.0.1:$agent_port/api/ping")
read -r n_ping n_ping_p99 _ < <(load "http://127.0.0.1:$node_port/api/ping")
after=$(rss_kib "$agent_pid")
read -r a_st a_st_p99 a_st_bad < <(load "http://127.0.0.1:$srv_port/api/install/status" \
  "X-Kestrune-Token: $srv_tok")
read -r r_st r_st_p99 r_st_bad < <(load "http://127.0.0.1:$run_port/api/install/status" \
  "X-Kestrune-Token: $run_tok")
read -r n_st n_st_p99 _ < <(load "http://127.0.0.1:$node_port/api/install/status")
srv_after=$(rss_kib "$srv_pid")
run_rss=$(rss_kib "$run_pid")

printf 'wrk: %s threads, %s connections, %s per run; install status reply %s bytes\n' \
  "$THREADS" "$CONNS" "$DURATION" "$status_bytes"
printf '%-22s %-6s %12s %10s\n' endpoint server 'req/s' 'p99 ms'
printf '%-22s %-6s %12s %10s\n' /api/ping agent "$a_ping" "$a_ping_p99"
printf '%-22s %-6s %12s %10s\n' /api/ping node "$n_ping" "$n_ping_p99"
printf '%-22s %-6s %12s %10s\n' "status (run ended)" agent "$a_st" "$a_st_p99"
printf '%-22s %-6s %12s %10s\n' "status (run going)" agent "$r_st" "$r_st_p99"
printf '%-22s %-6s %12s %10s\n' "(same size)" node "$n_st" "$n_st_p99"
awk -v a="$a_ping" -v n="$n_ping" -v s="$a_st" -v r="$r_st" -v m="$n_st" \
  'BEGIN { printf "ratio agent/node: ping %.2f, status ended %.2f, status running %.2f\n",
           a / n, s / m, r / m }'
printf 'agent resident memory: idle %s KiB, after the ping load %s KiB\n' "$idle" "$after"
printf 'status server resident memory: idle %s KiB, after the load %s KiB; running: %s KiB\n' \
  "$srv_idle" "$srv_after" "$run_rss"
if [[ $a_ping_bad != 0 || $a_st_bad != 0 || $r_st_bad != 0 ]]; then
  echo "non-2xx replies: ping $a_ping_bad, status $a_st_bad, running $r_st_bad" >&2
  exit 1
fi
