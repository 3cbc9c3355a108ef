#!/usr/bin/env bash
# The Ansible role against a small fleet on this machine: the real
# ansible-playbook on the control node (this shell), five hosts that are each
# their own network, mount and host-name namespace with their own sshd,
# /etc, /home, /root, /run and /tmp, reached over SSH on a veth link of their
# own, and the simulated center (kestrune-devcenter) on 127.0.0.1, reached
# by the hosts through a relay on their link's far end. Nothing leaves the
# machine: every address in use is loopback or a veth end made here.
#
# On the hosts, /usr/local/bin holds stand-ins: `sudo` runs its command as
# the same user (the SSH user plays root) and, for the installer's launch,
# replays one of the installer's reference logs and ends with the outcome
# written in the host's /etc/kestrune-fleet/outcome; `docker` answers for
# the replayed node; `fake-reboot` is the reboot. The hosts run the client
# from the build tree.
#
#   tests/fleet/run.sh KESTRUNE DEVCENTER WORK_PARENT
#
# Exit status 77 (skipped) where namespaces, veth links, sshd or Ansible are
# not available, with the reason on standard error.
set -euo pipefail

kestrune=$(realpath "$1")
devcenter=$(realpath "$2")
work_parent=$3
repo=$(cd "$(dirname "$0")/../.." && pwd)
logs="$repo/tests/data/installer-out"
hosts=5

skip() {
  echo "fleet test skipped: $*" >&2
  exit 77
}
[ "$(id -u)" = 0 ] || skip "needs root (network and mount namespaces, veth links)"
for p in ansible-playbook sshd ssh-keygen ip unshare nsenter python3; do
  command -v "$p" >/dev/null || [ -x "/usr/sbin/$p" ] || skip "$p is not installed (scripts/deps.sh)"
done
unshare -n -m -u true 2>/dev/null || skip "unshare -n -m -u is refused here"
# The link names and addresses are fixed: one fleet test on the machine at a time.
exec 8>/tmp/kestrune-fleet-test.lock
flock -w 900 8 || skip "another fleet test holds /tmp/kestrune-fleet-test.lock"

# The link addresses must be free on this machine.
for i in $(seq 1 $hosts); do
  if ip -4 addr | grep -q "10\.231\.$i\."; then skip "10.231.$i.0/30 is in use on this machine"; fi
done

export NO_PROXY=127.0.0.1,localhost,::1 no_proxy=127.0.0.1,localhost,::1
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY all_proxy

# Not under /tmp: every host gets a /tmp of its own and must still see this.
mkdir -p "$work_parent"
work=$(mktemp -d "$(realpath "$work_parent")/fleet-XXXXXX")
# SSH's control sockets need a short path.
cpdir=$(mktemp -d /tmp/kf-cp.XXXXXX)
holders=() daemons=()
# Every process in a host's network namespace: its sshd and the sessions
# that Ansible's SSH connections keep open there.
in_namespace_of() {
  local ns q
  ns=$(readlink "/proc/$1/ns/net") || return 0
  for q in /proc/[0-9]*; do
    [ "$(readlink "$q/ns/net" 2>/dev/null)" = "$ns" ] && echo "${q#/proc/}"
  done
  return 0
}
cleanup() {
  local rc=$? h
  for h in "${holders[@]}"; do
    # shellcheck disable=SC2046
    kill $(in_namespace_of "$h") 2>/dev/null || true
  done
  for p in "${daemons[@]}" "${holders[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${daemons[@]}" "${holders[@]}"; do wait "$p" 2>/dev/null || true; done
  for i in $(seq 1 $hosts); do ip link del "kfl$i" 2>/dev/null || true; done
  if [ "$rc" = 0 ] || [ "$rc" = 77 ]; then rm -rf "$work"; else echo "fleet test: files kept in $work" >&2; fi
  rm -rf "$cpdir"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# --- the simulated center, its relay, the control node's session ---------
"$devcenter" --port 0 --settle 0 >"$work/devcenter.log" 2>&1 &
daemons+=($!)
center=""
for _ in $(seq 1 100); do
  center=$(grep -o -m1 'http://127\.0\.0\.1:[0-9]*' "$work/devcenter.log" || true)
  [ -n "$center" ] && break
  sleep 0.1
done
[ -n "$center" ] || fail "the simulated center printed no address: $(cat "$work/devcenter.log")"
center_port=${center##*:}

control="$work/control"
mkdir -m 700 "$control"
HOME="$control" KESTRUNE_CENTER="$center" KESTRUNE_WRENLY_BASE="$center" \
  "$devcenter" --sign-in "$control" >"$work/sign-in.log" 2>&1 || fail "sign-in: $(cat "$work/sign-in.log")"
# The control node's client, recording what it hands out so that the test
# can look for the codes afterwards (Ansible never sees this file).
cat >"$work/claim" <<EOF
#!/bin/bash
out=\$('$kestrune' "\$@"); rc=\$?
printf '%s\n' "\$out" >>'$work/claimed.jsonl'
printf '%s\n' "\$out"
exit \$rc
EOF
chmod 755 "$work/claim"

ssh-keygen -q -t ed25519 -N '' -f "$work/id" -C fleet-test

# --- the hosts -------------------------------------------------------------
make_host() {
  local i=$1
  local h="$work/host$i"
  mkdir -p "$h/home/kop/.ssh" "$h/root" "$h/run/sshd" "$h/tmp" "$h/bin"
  chmod 1777 "$h/tmp"
  cp -a /etc "$h/etc"
  rm -f "$h"/etc/ssh/ssh_host_*
  ssh-keygen -q -t ed25519 -N '' -f "$h/etc/ssh/ssh_host_ed25519_key"
  echo "kop:x:1500:1500::/home/kop:/bin/bash" >>"$h/etc/passwd"
  echo "kop:x:1500:" >>"$h/etc/group"
  echo "kop:*:19000:0:99999:7:::" >>"$h/etc/shadow"
  cp "$work/id.pub" "$h/home/kop/.ssh/authorized_keys"
  chmod 700 "$h/home/kop" "$h/home/kop/.ssh"
  chmod 600 "$h/home/kop/.ssh/authorized_keys"
  chown -R 1500:1500 "$h/home/kop"
  mkdir -p "$h/etc/kestrune-fleet"
  echo 1 >"$h/etc/kestrune-fleet/boot-id"
  chown -R 1500:1500 "$h/etc/kestrune-fleet"
  cat >"$h/etc/ssh/sshd_fleet_config" <<EOF
ListenAddress 10.231.$i.2
HostKey /etc/ssh/ssh_host_ed25519_key
UsePAM no
PasswordAuthentication no
KbdInteractiveAuthentication no
PubkeyAuthentication yes
AuthorizedKeysFile .ssh/authorized_keys
PidFile /run/sshd.pid
Subsystem sftp internal-sftp
EOF
  # The stand-ins (see the top of this file). State: /etc/kestrune-fleet.
  cat >"$h/bin/sudo" <<'EOF'
#!/bin/bash
# Plays sudo: the command runs as the caller. The installer's launch is
# replayed instead of run.
while [ $# -gt 0 ]; do
  case "$1" in
    -v) exit 0 ;;
    -u | -p | -g) shift 2 ;;
    --) shift; break ;;
    -*) shift ;;
    *) break ;;
  esac
done
if [ "${1:-}" = /bin/bash ] && [ "${2:-}" = -c ] && [ "${4:-}" = kestrune-launch ]; then
  exec /usr/local/bin/kestrune-replay "$@"
fi
exec "$@"
EOF
  cat >"$h/bin/kestrune-replay" <<EOF
#!/bin/bash
# The installer's launch: /bin/bash -c SCRIPT kestrune-launch DIR INSTALLER SHA CREDS ...
st=/etc/kestrune-fleet
echo "launch \${*:4}" >>\$st/launches
case " \$* " in
  *" --uninstall "*) cat '$logs/uninstall.log'; rm -f \$st/node-state; exit 0 ;;
esac
# The redeemed credentials must have reached the installer.
grep -q '^KESTRUNE_SUPPLY_KEY=.' "\$8" 2>/dev/null || { echo "no credentials in \$8"; exit 125; }
outcome=\$(cat \$st/outcome)
if [ "\$outcome" = reboot ] && [ -e \$st/rebooted ]; then outcome=success; fi
case "\$outcome" in
  success) cat '$logs/success.log'; echo running >\$st/node-state; exit 0 ;;
  failure) cat '$logs/gpu-missing.log'; exit 1 ;;
  reboot) echo "需要重启一次电脑才能继续"; exit 3 ;;
esac
exit 99
EOF
  cat >"$h/bin/docker" <<'EOF'
#!/bin/bash
if [ "${1:-}" = inspect ] && [ -s /etc/kestrune-fleet/node-state ]; then
  cat /etc/kestrune-fleet/node-state
  exit 0
fi
echo "Error: No such object: kestrune-node" >&2
exit 1
EOF
  cat >"$h/bin/fake-reboot" <<'EOF'
#!/bin/bash
touch /etc/kestrune-fleet/rebooted
echo $(( $(cat /etc/kestrune-fleet/boot-id) + 1 )) >/etc/kestrune-fleet/boot-id
EOF
  chmod 755 "$h/bin/"*

  unshare -n -m -u --propagation private sleep infinity &
  local pid=$!
  holders+=("$pid")
  sleep 0.2
  ip link add "kfl$i" type veth peer name eth0 netns "$pid"
  ip addr add "10.231.$i.1/30" dev "kfl$i"
  ip link set "kfl$i" up
  nsenter -t "$pid" -n sh -c "ip link set lo up && ip addr add 10.231.$i.2/30 dev eth0 && ip link set eth0 up"
  nsenter -t "$pid" -m -u sh -c "
    hostname fleet-$i &&
    mount --bind '$h/etc' /etc && mount --bind '$h/home' /home && mount --bind '$h/root' /root &&
    mount --bind '$h/run' /run && mount --bind '$h/tmp' /tmp && mount --bind '$h/bin' /usr/local/bin"
  nsenter -t "$pid" -n -m -u /usr/sbin/sshd -D -f /etc/ssh/sshd_fleet_config -E "$h/sshd.log" &
  daemons+=($!)
}
for i in $(seq 1 $hosts); do make_host "$i"; done
for i in $(seq 1 $hosts); do
  for _ in $(seq 1 50); do
    timeout 1 bash -c "</dev/tcp/10.231.$i.2/22" 2>/dev/null && continue 2
    sleep 0.1
  done
  fail "fleet-$i's sshd does not answer: $(cat "$work/host$i/sshd.log")"
done
echo success >"$work/host1/etc/kestrune-fleet/outcome"
echo success >"$work/host2/etc/kestrune-fleet/outcome"
echo reboot >"$work/host3/etc/kestrune-fleet/outcome"
echo failure >"$work/host4/etc/kestrune-fleet/outcome"
echo reboot >"$work/host5/etc/kestrune-fleet/outcome"

relay_port=$((20000 + RANDOM % 20000))
addrs=()
for i in $(seq 1 $hosts); do addrs+=("10.231.$i.1"); done
python3 "$repo/tests/fleet/relay.py" "$center_port" "$relay_port" "${addrs[@]}" >"$work/relay.log" 2>&1 &
daemons+=($!)
for _ in $(seq 1 50); do grep -q ready "$work/relay.log" && break; sleep 0.1; done
grep -q ready "$work/relay.log" || fail "relay: $(cat "$work/relay.log")"

# --- inventory and playbook --------------------------------------------------
{
  echo "[fleet]"
  for i in $(seq 1 $hosts); do
    # Only fleet-3 may be rebooted by the role.
    echo "fleet-$i ansible_host=10.231.$i.2 kestrune_center=http://10.231.$i.1:$relay_port" \
      "kestrune_reboot=$([ "$i" = 3 ] && echo true || echo false)"
  done
  echo "[fleet:vars]"
  echo "ansible_user=kop"
  echo "ansible_ssh_private_key_file=$work/id"
  echo "ansible_ssh_common_args='-o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null'"
  echo "ansible_python_interpreter=/usr/bin/python3"
  echo "kestrune_bin=$kestrune"
  echo "kestrune_claim_bin=$work/claim"
  echo "kestrune_claim_center=$center"
  echo "kestrune_pending_file=/home/kop/.kestrune/fleet-pending-code"
  echo "kestrune_device_name=rig-{{ inventory_hostname }}"
  echo "kestrune_reboot_command=/usr/local/bin/fake-reboot"
  echo "kestrune_boot_time_command=cat /etc/kestrune-fleet/boot-id"
  echo "kestrune_reboot_timeout=60"
} >"$work/inventory.ini"
cat >"$work/playbook.yml" <<'EOF'
---
- name: Fleet test
  hosts: fleet
  gather_facts: false
  roles:
    - role: kestrune.fleet.node
EOF

export ANSIBLE_CONFIG="$repo/deploy/ansible/ansible.cfg"
export ANSIBLE_LOG_PATH="$work/ansible.log"
export ANSIBLE_SSH_CONTROL_PATH_DIR="$cpdir"
export ANSIBLE_LOCAL_TEMP="$work/ansible-tmp"
export ANSIBLE_NOCOLOR=1 ANSIBLE_FORCE_COLOR=0
run_no=0
play() {
  run_no=$((run_no + 1))
  local out="$work/run$run_no.out" rc=0
  HOME="$control" ansible-playbook -i "$work/inventory.ini" "$work/playbook.yml" "$@" >"$out" 2>&1 || rc=$?
  echo "== run $run_no ($*): exit $rc"
  sed -n '/^PLAY RECAP/,$p' "$out"
  last_out=$out
  last_rc=$rc
}
recap() { grep -E "^$1 +:" "$last_out" || true; }
expect_recap() {
  local host=$1 pattern=$2
  recap "$host" | grep -Eq "$pattern" || fail "run $run_no, $host: wanted /$pattern/, recap: $(recap "$host") (output: $last_out)"
}
# How many of the account's devices bear this name ("" counts them all).
nodes_named() {
  HOME="$control" "$kestrune" status --json --center "$center" |
    python3 -c 'import json,sys; d=json.load(sys.stdin)["devices"]; print(sum(1 for n in d if sys.argv[1] in ("", n["name"])))' "$1"
}
nodes_before=$(nodes_named "")

# Run 1, at -vvv: two plain hosts, one that reboots and goes on, one whose
# installer fails, one that needs a reboot it may not have.
play -vvv
[ "$last_rc" = 2 ] || fail "run 1 should end with failed hosts (exit 2), got $last_rc"
expect_recap fleet-1 'changed=[1-9].* failed=0'
expect_recap fleet-2 'changed=[1-9].* failed=0'
expect_recap fleet-3 'changed=[1-9].* failed=0'
expect_recap fleet-4 'failed=1'
expect_recap fleet-5 'failed=1'
failure_of() { grep -A3 "^fatal: \[$1\]: FAILED" "$last_out"; }
failure_of fleet-4 | grep -q '"msg": "install failed: .*这台机器上没有检测到 NVIDIA 显卡' ||
  fail "fleet-4's reason is not in the output"
failure_of fleet-5 | grep -q '"msg": "reboot needed' || fail "fleet-5 is not reported as needing a reboot"
[ -e "$work/host3/etc/kestrune-fleet/rebooted" ] || fail "fleet-3 was not rebooted"
[ "$(grep -c . "$work/claimed.jsonl")" = 1 ] || fail "run 1 should claim once for the batch"
[ -e "$work/host5/home/kop/.kestrune/fleet-pending-code" ] || fail "fleet-5 kept no code for its next run"
[ ! -e "$work/host1/home/kop/.kestrune/fleet-pending-code" ] || fail "fleet-1 kept its code after success"
launches() { grep -c '^launch ' "$work/host$1/etc/kestrune-fleet/launches" || true; }
[ "$(launches 3)" = 2 ] || fail "fleet-3 should run twice (before and after the reboot), ran $(launches 3) times"

# The operator mends fleet-4 and reboots fleet-5; the next run finishes them
# with the codes they already hold.
echo success >"$work/host4/etc/kestrune-fleet/outcome"
touch "$work/host5/etc/kestrune-fleet/rebooted"
play
[ "$last_rc" = 0 ] || fail "run 2 should succeed, got $last_rc"
for h in 1 2 3; do expect_recap "fleet-$h" 'changed=0 .*failed=0'; done
for h in 4 5; do expect_recap "fleet-$h" 'changed=[1-9].* failed=0'; done
[ "$(grep -c . "$work/claimed.jsonl")" = 1 ] || fail "run 2 claimed new codes instead of using the kept ones"

# Every host ends with one node, and a third run changes nothing.
for i in $(seq 1 $hosts); do
  [ "$(cat "$work/host$i/etc/kestrune-fleet/node-state")" = running ] || fail "fleet-$i has no running node"
  n=$(nodes_named "rig-fleet-$i")
  [ "$n" = 1 ] || fail "the center lists $n nodes for fleet-$i: $(HOME="$control" "$kestrune" status --center "$center")"
  [ ! -e "$work/host$i/home/kop/.kestrune/fleet-pending-code" ] || fail "fleet-$i kept its code"
done
[ "$(nodes_named "")" = $((nodes_before + hosts)) ] || fail "the account should have gained $hosts devices"
play
[ "$last_rc" = 0 ] || fail "run 3 failed"
for i in $(seq 1 $hosts); do expect_recap "fleet-$i" 'changed=0 .*failed=0'; done

# Removal, twice: the second changes nothing.
play -e kestrune_state=absent
[ "$last_rc" = 0 ] || fail "removal failed"
for i in $(seq 1 $hosts); do
  expect_recap "fleet-$i" 'changed=[1-9].* failed=0'
  [ ! -e "$work/host$i/etc/kestrune-fleet/node-state" ] || fail "fleet-$i still has its node"
done
play -e kestrune_state=absent
for i in $(seq 1 $hosts); do expect_recap "fleet-$i" 'changed=0 .*failed=0'; done

# No code the center handed out shows in any output or log.
mapfile -t codes < <(python3 -c '
import json, sys
for line in open(sys.argv[1]):
    for c in json.loads(line).get("codes", []): print(c)' "$work/claimed.jsonl")
[ "${#codes[@]}" = $hosts ] || fail "expected $hosts codes, the center handed out ${#codes[@]}"
for c in "${codes[@]}"; do
  if grep -rlF "$c" "$work"/run*.out "$work/ansible.log" "$work"/host*/sshd.log "$work/relay.log"; then
    fail "a claim code shows in the files above"
  fi
done
echo "fleet test passed: $hosts hosts, ${#codes[@]} codes, none in $run_no runs' output or log"
