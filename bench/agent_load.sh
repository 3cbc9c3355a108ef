#!/usr/bin/env bash
# Load on the agent's HTTP service, against a minimal Node.js http server in
# the same run.
#
#   bench/agent_load.sh [BUILD_DIR]      (default build/release)
#
# Starts `kestrune agent` with a temporary HOME and runs wrk (64 connections,
# 10 s) on /api/ping; starts bench/agent/agent_bench_server three times (the
# same service with a finished 400-line run, with a run still going after 400
# lines, and with a run that goes on writing a line every 10 ms) and runs wrk
# on /api/install/status of each. The reference is a minimal Node.js http
# server that answers the first three with the very bytes the agent sent
# (fetched once before the load), so both sides send the same replies; for the
# growing run it starts from the agent's reply and appends the same line every
# 10 ms, encoding its reply again once per change (as the agent does). Prints requests per second, p99 latency and the ratio to Node
# for each endpoint, and the resident memory at idle and after the load.
# Needs wrk, node and curl.
set -euo pipefail
# shellcheck source=scripts/lib/loopback.sh
source "$(dirname "$0")/../scripts/lib/loopback.sh"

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
loopback_no_proxy

scratch_dir
tmp=$scratch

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
agent_port=$(wait_number "$tmp/agent.out")

# Starts the status server (NAME, ARGS...); sets srv_pid and srv_port.
start_srv() {
  local name=$1
  shift
  mkdir -p "$tmp/home-$name"
  HOME=$tmp/home-$name KESTRUNE_CENTER=http://127.0.0.1:9 "$SRV" "$@" >"$tmp/$name.out" 2>&1 &
  srv_pid=$!
  pids+=("$srv_pid")
  srv_port=$(wait_number "$tmp/$name.out" 'port ')
  # Every request but the ping carries the server's access token.
  srv_tok="X-Kestrune-Token: $(awk '/^token / {print $2}' "$tmp/$name.out")"
}
start_srv finished
fin_pid=$srv_pid fin_port=$srv_port fin_tok=$srv_tok
start_srv running --running
run_pid=$srv_pid run_port=$srv_port run_tok=$srv_tok
start_srv growing --growing
grow_pid=$srv_pid grow_port=$srv_port grow_tok=$srv_tok

# The reference answers with the agent's own bytes, path for path.
curl -sf "http://127.0.0.1:$agent_port/api/ping" >"$tmp/ping.body"
curl -sf -H "$fin_tok" "http://127.0.0.1:$fin_port/api/install/status" >"$tmp/done.body"
curl -sf -H "$run_tok" "http://127.0.0.1:$run_port/api/install/status" >"$tmp/running.body"
curl -sf -H "$grow_tok" "http://127.0.0.1:$grow_port/api/install/status" >"$tmp/growing.body"
cat >"$tmp/node.js" <<'EOF'
const fs = require('fs');
const http = require('http');
const dir = process.argv[2];
const bodies = {
  '/ping': fs.readFileSync(dir + '/ping.body'),
  '/done': fs.readFileSync(dir + '/done.body'),
  '/running': fs.readFileSync(dir + '/running.body'),
};
// The growing run: one line more every 10 ms, the reply encoded once per
// change, with the agent's escaping of HTML characters.
const grow = JSON.parse(fs.readFileSync(dir + '/growing.body'));
let n = grow.lines.length;
const encode = () => Buffer.from(JSON.stringify(grow).replace(/</g, '\\u003c')
  .replace(/>/g, '\\u003e').replace(/&/g, '\\u0026') + '\n');
bodies['/growing'] = encode();
setInterval(() => {
  grow.lines.push('==> 2/5 取镜像 layer ' + n++ + '  [ 12.4 MB / 61.0 MB  20%]  <ok> & done');
  if (grow.lines.length > 400) grow.lines.shift();  // the last 400, as the agent shows
  bodies['/growing'] = encode();
}, 10);
const srv = http.createServer((req, res) => {
  const body = bodies[req.url];
  if (!body) { res.writeHead(404); res.end(); return; }
  res.writeHead(200, {'Content-Type': 'application/json; charset=utf-8',
                      'Content-Length': body.length});
  res.end(body);
});
srv.listen(0, '127.0.0.1', () => console.log('port ' + srv.address().port));
EOF
node "$tmp/node.js" "$tmp" >"$tmp/node.out" 2>&1 &
pids+=("$!")
node_port=$(wait_number "$tmp/node.out" 'port ')

sleep 1
idle=$(rss_kib "$agent_pid")
srv_idle=$(rss_kib "$fin_pid")
run_idle=$(rss_kib "$run_pid")

read -r a_ping a_ping_p99 a_ping_bad < <(load "http://127.0.0.1:$agent_port/api/ping")
read -r n_ping n_ping_p99 _ < <(load "http://127.0.0.1:$node_port/ping")
after=$(rss_kib "$agent_pid")
read -r a_st a_st_p99 a_st_bad < <(load "http://127.0.0.1:$fin_port/api/install/status" "$fin_tok")
read -r n_st n_st_p99 _ < <(load "http://127.0.0.1:$node_port/done")
srv_after=$(rss_kib "$fin_pid")
read -r a_run a_run_p99 a_run_bad < <(load "http://127.0.0.1:$run_port/api/install/status" "$run_tok")
read -r n_run n_run_p99 _ < <(load "http://127.0.0.1:$node_port/running")
run_after=$(rss_kib "$run_pid")
read -r a_grow a_grow_p99 a_grow_bad < <(load "http://127.0.0.1:$grow_port/api/install/status" "$grow_tok")
read -r n_grow n_grow_p99 _ < <(load "http://127.0.0.1:$node_port/growing")
grow_lines=$(curl -sf -H "$grow_tok" "http://127.0.0.1:$grow_port/api/install/status" | node -e \
  'let s = ""; process.stdin.on("data", d => s += d).on("end", () => console.log(JSON.parse(s).lines.length))')

printf 'wrk: %s threads, %s connections, %s per run\n' "$THREADS" "$CONNS" "$DURATION"
printf 'reply bytes (agent = node): ping %s, install status finished %s, running %s\n' \
  "$(wc -c <"$tmp/ping.body")" "$(wc -c <"$tmp/done.body")" "$(wc -c <"$tmp/running.body")"
printf '%-30s %12s %10s %12s %10s %8s\n' endpoint 'agent req/s' 'p99 ms' 'node req/s' 'p99 ms' ratio
row() {
  awk -v e="$1" -v a="$2" -v ap="$3" -v n="$4" -v np="$5" \
    'BEGIN { printf "%-30s %12s %10s %12s %10s %8.2f\n", e, a, ap, n, np, a / n }'
}
row /api/ping "$a_ping" "$a_ping_p99" "$n_ping" "$n_ping_p99"
row "/api/install/status finished" "$a_st" "$a_st_p99" "$n_st" "$n_st_p99"
row "/api/install/status running" "$a_run" "$a_run_p99" "$n_run" "$n_run_p99"
row "/api/install/status growing" "$a_grow" "$a_grow_p99" "$n_grow" "$n_grow_p99"
printf 'the growing run had %s lines at the end of its load; its server resident memory %s KiB\n' \
  "$grow_lines" "$(rss_kib "$grow_pid")"
printf 'agent resident memory: idle %s KiB, after the ping load %s KiB\n' "$idle" "$after"
printf 'status server resident memory: finished run idle %s KiB, after its load %s KiB; ' \
  "$srv_idle" "$srv_after"
printf 'running run idle %s KiB, after its load %s KiB\n' "$run_idle" "$run_after"
if [[ $a_ping_bad != 0 || $a_st_bad != 0 || $a_run_bad != 0 || $a_grow_bad != 0 ]]; then
  echo "non-2xx replies from the agent: ping $a_ping_bad, finished $a_st_bad, running $a_run_bad, growing $a_grow_bad" >&2
  exit 1
fi
