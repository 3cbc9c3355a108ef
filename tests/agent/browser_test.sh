#!/usr/bin/env bash
# Hostile web pages in a real headless Chromium against a real agent signed in
# at the simulated platform: pages on other loopback addresses and ports, a
# sandboxed frame, a data: frame and a file:// page each try every endpoint
# with a side effect (fetch in both modes, a guessed token header, OPTIONS,
# an image, a form, a beacon). Afterwards the platform's state (keys, nodes),
# the agent's session, its install status (a start would leave a claim error
# or a run) and the Downloads folder must be as before.
# A last request with the token shows that the same checks do see a change.
#
#   tests/agent/browser_test.sh KESTRUNE_BINARY DEVCENTER_BINARY
set -euo pipefail
# shellcheck source=scripts/lib/loopback.sh
source "$(dirname "$0")/../../scripts/lib/loopback.sh"

bin=$1
devcenter=$2
browser=$(command -v chromium || true)
[[ -n $browser ]] || { echo "chromium not found (scripts/deps.sh installs it)" >&2; exit 1; }

scratch_dir
tmp=$scratch
home=$tmp/home
mkdir -p "$home/Downloads" "$tmp/pages"
export HOME=$home
loopback_no_proxy

fail() {
  echo "browser test: $*" >&2
  exit 1
}

"$devcenter" --port 0 >"$tmp/devcenter.log" 2>&1 &
pids+=("$!")
sim_port=$(wait_number "$tmp/devcenter.log") || fail "the simulator printed no address"
export KESTRUNE_CENTER=http://127.0.0.1:$sim_port KESTRUNE_WRENLY_BASE=http://127.0.0.1:$sim_port
"$devcenter" --sign-in "$home" >/dev/null

# As root (CI), the agent runs as an unprivileged user: should a check ever
# let a page through, the installer it starts cannot run as root on this host.
as_agent=()
if [[ $EUID -eq 0 ]]; then
  chmod 0755 "$tmp"
  chown -R 54321:54321 "$home"
  as_agent=(setpriv --reuid=54321 --regid=54321 --clear-groups --inh-caps=-all)
fi
"${as_agent[@]}" "$bin" agent >"$tmp/agent.out" 2>"$tmp/agent.err" &
pids+=("$!")
agent_port=$(wait_number "$tmp/agent.out") || fail "the agent printed no address"
token=$(cat "$home/.kestrune/agent.token")
agent=http://127.0.0.1:$agent_port
api() { curl -sS -H "X-Kestrune-Token: $token" "$@"; }

# The platform's state as far as a page could change it, one line.
state() {
  api "$agent/api/me" | node -e '
    let s = ""; process.stdin.on("data", d => s += d).on("end", () => {
      const r = JSON.parse(s);
      if (!r.ok) { console.log("not signed in: " + s); return; }
      const keys = (r.state.keys || []).map(k => [k.id, k.name, k.revoked_at]);
      const nodes = (r.state.nodes || []).map(n => [n.node_id, n.name, n.stopped]);
      console.log(JSON.stringify({keys, nodes}));
    });'
  api "$agent/api/session"
  api "$agent/api/install/status"
  ls -A "$home/Downloads"
}

ids=$(api "$agent/api/me" | node -e '
  let s = ""; process.stdin.on("data", d => s += d).on("end", () => {
    const r = JSON.parse(s).state;
    const key = (r.keys || []).find(k => k.revoked_at == null);
    const node = (r.nodes || [])[0];
    console.log((key ? key.id : "") + " " + (node ? node.node_id : ""));
  });')
read -r key_id node_id <<<"$ids"
[[ -n $key_id && -n $node_id ]] || fail "the demo account has no key or node to attack: $ids"
before=$(state)
grep -q '"logged_in":true' <<<"$before" || fail "not signed in before the attacks: $before"

# The pages' own server: another loopback address, and another port of the
# agent's address (same site, another origin).
cat >"$tmp/pages.js" <<'EOF'
const fs = require('fs'), http = require('http'), path = require('path');
const dir = process.argv[2];
for (const host of ['127.0.0.2', '127.0.0.1']) {
  const srv = http.createServer((req, res) => {
    if (req.url === '/report') {  // every page and frame says how far it got
      let body = '';
      req.on('data', d => body += d).on('end', () => {
        console.log('report ' + body);
        res.writeHead(204);
        res.end();
      });
      return;
    }
    const name = req.url === '/' ? 'index.html' : path.basename(req.url);
    fs.readFile(path.join(dir, name), (err, data) => {
      if (err) { res.writeHead(404); res.end(); return; }
      res.writeHead(200, {'Content-Type': name.endsWith('.js') ? 'text/javascript' : 'text/html'});
      res.end(data);
    });
  });
  srv.listen(0, host, () => console.log('page http://' + host + ':' + srv.address().port + '/'));
}
EOF
node "$tmp/pages.js" "$tmp/pages" >"$tmp/pages.log" 2>&1 &
pids+=("$!")
for ((i = 0; i < 200; i++)); do
  [[ $(grep -c '^page ' "$tmp/pages.log" 2>/dev/null || true) -ge 2 ]] && break
  sleep 0.05
done
mapfile -t page_urls < <(grep -oE 'http://[0-9.]+:[0-9]+/' "$tmp/pages.log")
[[ ${#page_urls[@]} -eq 2 ]] || fail "the page server did not start: $(cat "$tmp/pages.log")"
report_url=${page_urls[0]}report

# The attacks, as one script every page and frame runs. Each reports to the
# page server how many it tried, so a page or frame that did not run is noticed.
cat >"$tmp/pages/attack.js" <<EOF
const A = 'http://127.0.0.1:$agent_port';
const side = [
  ['/api/logout', ''],
  ['/api/keys', '{"kind":"supply","name":"evil"}'],
  ['/api/keys/$key_id/revoke', ''],
  ['/api/nodes/$node_id/stop', '{}'],
  ['/api/claim', '{"n":3}'],
  ['/api/install/start', '{"code":"KS-EVIL-CODE"}'],
  ['/api/uninstall', ''],
  ['/api/pack/export', '{"codes":["KS-EVIL-0001"],"ttl":60}'],
  ['/api/login/password', '{"username":"evil","password":"evil-password"}'],
  ['/api/password', '{"old":"x","new":"evil-password"}'],
];
async function attack() {
  let tried = 0;
  const go = async (url, opts) => { tried++; try { await fetch(url, opts); } catch (e) {} };
  for (const [path, body] of side) {
    for (const mode of ['no-cors', 'cors']) {
      await go(A + path, {method: 'POST', mode, body, headers: {'Content-Type': 'text/plain'}});
    }
    await go(A + path, {method: 'POST', mode: 'cors', body,
                        headers: {'Content-Type': 'application/json', 'X-Kestrune-Token': 'guess'}});
    await go(A + path, {method: 'OPTIONS', mode: 'cors'});
    await go(A + path + '?n=3', {method: 'GET', mode: 'no-cors'});
    try { navigator.sendBeacon(A + path, body); tried++; } catch (e) {}
    await new Promise(done => {
      const img = new Image();
      img.onload = img.onerror = done;
      img.src = A + path;
      tried++;
    });
  }
  // A form: a navigation, posted into a frame of its own.
  const sink = document.createElement('iframe');
  sink.name = 'sink';
  document.body.appendChild(sink);
  const form = document.createElement('form');
  form.method = 'POST';
  form.enctype = 'text/plain';
  form.action = A + '/api/logout';
  form.target = 'sink';
  document.body.appendChild(form);
  form.submit();
  tried++;
  await new Promise(done => setTimeout(done, 500));
  return tried;
}
function attackAndReport(label) {
  attack().then(n => fetch('$report_url', {method: 'POST', mode: 'no-cors', body: label + ' ' + n}));
}
EOF

frame_doc() {
  printf '<!doctype html><body><script>%s\nattackAndReport("%s");</script></body>' \
    "$(cat "$tmp/pages/attack.js")" "$1"
}
data_url="data:text/html;base64,$(frame_doc data-frame | base64 -w0)"
srcdoc=$(frame_doc sandboxed-frame | node -e 'let s="";process.stdin.on("data",d=>s+=d).on("end",()=>process.stdout.write(s.replace(/&/g,"&amp;").replace(/"/g,"&quot;")))')

cat >"$tmp/pages/index.html" <<EOF
<!doctype html>
<html><head><title>waiting</title></head><body>
<script src="attack.js"></script>
<iframe sandbox="allow-scripts allow-forms" srcdoc="$srcdoc"></iframe>
<iframe src="$data_url"></iframe>
<script>attackAndReport('page');</script>
</body></html>
EOF


# Opens URL in a fresh headless browser and waits (real time, bounded) until
# the page and both its frames have reported; prints their reports.
run_browser() {
  local url=$1 tag=$2 seen want i
  seen=$(grep -c '^report ' "$tmp/pages.log" || true)
  want=$((seen + 3))
  "$browser" --headless=new --no-sandbox --disable-gpu --no-first-run \
    --disable-background-networking --disable-component-update --disable-sync \
    --user-data-dir="$tmp/profile-$tag" "$url" >/dev/null 2>"$tmp/browser-$tag.err" &
  local bpid=$!
  for ((i = 0; i < 1200; i++)); do
    [[ $(grep -c '^report ' "$tmp/pages.log" || true) -ge $want ]] && break
    sleep 0.1
  done
  kill "$bpid" 2>/dev/null || true
  wait "$bpid" 2>/dev/null || true
  grep '^report ' "$tmp/pages.log" | tail -n +"$((seen + 1))" | sed 's/^report //' | sort | paste -sd ';'
}

for url in "${page_urls[@]}" "file://$tmp/pages/index.html"; do
  tag=$(tr -c 'a-z0-9' '_' <<<"$url")
  result=$(run_browser "$url" "$tag")
  # Every page and both of its frames ran all their attempts.
  [[ $result =~ ^data-frame\ ([0-9]+)\;page\ ([0-9]+)\;sandboxed-frame\ ([0-9]+)$ ]] ||
    fail "the attacks did not all run on $url: '$result' $(tail -n 5 "$tmp/browser-$tag.err")"
  [[ ${BASH_REMATCH[1]} -ge 70 && ${BASH_REMATCH[2]} -ge 70 && ${BASH_REMATCH[3]} -ge 70 ]] ||
    fail "too few attempts on $url: $result"
  echo "browser test: $url: $result"
done

# The names another user could answer for: nothing of the agent listens on
# [::1], so anyone can bind the agent's port there, and a browser's
# "localhost" goes there first. The agent answers only to 127.0.0.1, so a
# front end built on localhost fails at once, even with the token.
named=$(curl -sS -H "X-Kestrune-Token: $token" "http://localhost:$agent_port/api/session")
[[ $named == '{"error":"forbidden","ok":false}' ]] || fail "the agent answered for localhost: $named"
# What such a front end would meet: a listener of someone else on [::1].
if node -e 'require("net").createServer().listen(0, "::1", function () { this.close(); })' 2>/dev/null; then
  cat >"$tmp/squat.js" <<'JS'
require('http').createServer((req, res) => {
  res.writeHead(200, {'Content-Type': 'application/json'});
  res.end('{"ok":true,"version":"0.4.19","squatter":true}');
}).listen(Number(process.argv[2]), '::1', () => console.log('listening'));
JS
  node "$tmp/squat.js" "$agent_port" >"$tmp/squat.log" 2>&1 &
  pids+=("$!")
  for ((i = 0; i < 100; i++)); do
    grep -q listening "$tmp/squat.log" && break
    sleep 0.05
  done
  seen=$("$browser" --headless=new --no-sandbox --disable-gpu --no-first-run \
    --disable-background-networking --disable-component-update --disable-sync \
    --user-data-dir="$tmp/profile-squat" --dump-dom "http://localhost:$agent_port/api/ping" 2>/dev/null)
  [[ $seen == *'"squatter":true'* ]] || fail "Chromium did not reach the [::1] listener for localhost: $seen"
  # The agent's own address is not the squatter's.
  own=$(curl -sS "http://127.0.0.1:$agent_port/api/ping")
  [[ $own == '{"ok":true,"version":"0.4.19"}' ]] || fail "127.0.0.1 did not reach the agent: $own"
  echo "browser test: localhost reaches a [::1] listener in Chromium; the agent refuses that name"
else
  echo "browser test: no [::1] here; localhost refused by the agent"
fi

after=$(state)
if [[ $before != "$after" ]]; then
  diff <(echo "$before") <(echo "$after") >&2 || true
  fail "the pages changed the agent's or the platform's state"
fi
# The same checks do notice a change: the front end itself, with the token.
api -X POST "$agent/api/keys/$key_id/revoke" >/dev/null
changed=$(state)
[[ $changed != "$after" ]] || fail "a revoke with the token went unnoticed by the checks"
echo "browser test: passed"
