#!/usr/bin/env bash
# Builds the Debian package in a configured build tree and checks it as a
# packager would: lintian without errors or warnings, the desktop entry, the
# AppStream metadata, the icons and the manual page valid, and the program
# unpacked into a throwaway root answering `version` and `status` (against
# the simulated platform on loopback, signed out).
#
#   packaging/check-package.sh BUILD_DIR
#
# BUILD_DIR must have `kestrune`, `kestrune-devcenter` and
# `kestrune_packaging_files` built.
set -euo pipefail
# shellcheck source=scripts/lib/loopback.sh
source "$(dirname "$0")/../scripts/lib/loopback.sh"

build=$(cd "${1:?usage: check-package.sh BUILD_DIR}" && pwd)
devcenter="$build/tools/devcenter/kestrune-devcenter"
scratch_dir
work=$scratch

failures=0
fail() {
  echo "check-package: $*" >&2
  failures=$((failures + 1))
}

rm -rf "$build/package"
(cd "$build" && cpack -G DEB >"$work/cpack.log" 2>&1) || {
  cat "$work/cpack.log" >&2
  exit 1
}
deb=$(find "$build/package" -maxdepth 1 -name 'kestrune_*.deb' | head -n1)
[ -n "$deb" ] || { echo "check-package: cpack made no .deb" >&2; exit 1; }
echo "package: $deb"

depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
case "$depends" in *libc6*) ;; *) fail "Depends was not computed from the shared libraries" ;; esac
# The network transport is a module the executable opens when needed.
if ldd "$build/src/kestrune-net.so" | grep -q libcurl; then
  case "$depends" in *libcurl*) ;; *) fail "Depends lacks libcurl" ;; esac
fi

# lintian: errors and warnings fail the check.
lintian --tag-display-limit 0 --fail-on error,warning --allow-root "$deb" >"$work/lintian.log" 2>&1 ||
  fail "lintian reported errors or warnings"
cat "$work/lintian.log"

root="$work/root"
dpkg-deb -x "$deb" "$root"
for f in usr/bin/kestrune usr/lib/kestrune/kestrune-core.so usr/lib/kestrune/kestrune-net.so \
  usr/lib/kestrune/kestrune-window.so \
  usr/share/applications/com.kestrune.Client.desktop \
  usr/share/metainfo/com.kestrune.Client.metainfo.xml \
  usr/share/icons/hicolor/scalable/apps/kestrune.svg \
  usr/share/man/man1/kestrune.1.gz \
  usr/share/doc/kestrune/copyright; do
  [ -e "$root/$f" ] || fail "missing $f"
done
# The Windows executable for batch install packs is data here: with the
# modules, never in the PATH.
[ -e "$root/usr/bin/kestrune-agent.exe" ] && fail "kestrune-agent.exe is in /usr/bin"
win_exe=$(sed -n 's/^KESTRUNE_WINDOWS_EXE:FILEPATH=//p' "$build/CMakeCache.txt")
packaged_exe=$root/usr/lib/kestrune/kestrune-agent.exe
if [ -n "$win_exe" ]; then
  if [ ! -f "$packaged_exe" ]; then
    fail "missing usr/lib/kestrune/kestrune-agent.exe"
  elif ! cmp -s "$win_exe" "$packaged_exe"; then
    fail "usr/lib/kestrune/kestrune-agent.exe is not the Windows build given"
  fi
fi
for size in 16 24 32 48 64 128 256; do
  png="$root/usr/share/icons/hicolor/${size}x${size}/apps/kestrune.png"
  if [ ! -e "$png" ]; then
    fail "missing the ${size}x${size} icon"
  elif ! file "$png" | grep -q "PNG image data, $size x $size"; then
    fail "$(file "$png")"
  fi
done
desktop-file-validate "$root/usr/share/applications/com.kestrune.Client.desktop" ||
  fail "desktop-file-validate"
appstreamcli validate --no-net "$root/usr/share/metainfo/com.kestrune.Client.metainfo.xml" ||
  fail "appstreamcli validate"
man_warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l \
  "$root/usr/share/man/man1/kestrune.1.gz" 2>&1 >/dev/null || true)
[ -z "$man_warnings" ] || fail "manual page: $man_warnings"

# The unpacked program, with a throwaway home, against the simulator.
home="$work/home"
mkdir -m 700 "$home"
kestrune="$root/usr/bin/kestrune"
out=$(HOME="$home" "$kestrune" version) || fail "version exited $?"
[ "$out" = "Kestrune client $(dpkg-deb -f "$deb" Version) (linux/$(dpkg-deb -f "$deb" Architecture))" ] ||
  fail "version printed: $out"

loopback_no_proxy
"$devcenter" --port 0 --quiet >"$work/sim.log" 2>&1 &
pids+=("$!")
if ! sim_port=$(wait_number "$work/sim.log"); then
  fail "the simulator printed no address"
else
  url=http://127.0.0.1:$sim_port
  out=$(HOME="$home" KESTRUNE_CENTER="$url" KESTRUNE_WRENLY_BASE="$url" "$kestrune" status) ||
    fail "status exited $?: $out"
  case "$out" in 未登录。平台当前：在线*) ;; *) fail "status printed: $out" ;; esac
  out=$(HOME="$home" KESTRUNE_CENTER="$url" KESTRUNE_WRENLY_BASE="$url" "$kestrune" status --json) ||
    fail "status --json exited $?: $out"
  case "$out" in *'"signed_in":false'*) ;; *) fail "status --json printed: $out" ;; esac
  case "$out" in *'"public":{"online_nodes":'*) ;; *) fail "status --json printed: $out" ;; esac
  echo "status from the unpacked package: $out"
  # The modules come from the package (../lib/kestrune), not the build tree.
  loader_log=$(LD_DEBUG=files HOME="$home" KESTRUNE_CENTER="$url" KESTRUNE_WRENLY_BASE="$url" \
    "$kestrune" status 2>&1 >/dev/null || true)
  for m in kestrune-core.so kestrune-net.so; do
    grep -q "file=$root/usr/.*lib/kestrune/$m" <<<"$loader_log" ||
      fail "status did not open $m from the package"
  done
fi

# The unpacked program's agent exports a batch install pack carrying the
# packaged Windows executable.
if [ -f "$packaged_exe" ]; then
  mkdir -p "$home/Downloads"
  HOME="$home" "$kestrune" agent >"$work/agent.out" 2>"$work/agent.err" &
  pids+=("$!")
  if ! agent_port=$(wait_number "$work/agent.out"); then
    fail "the agent printed no address: $(cat "$work/agent.err")"
  else
    reply=$(curl -sS -H "X-Kestrune-Token: $(cat "$home/.kestrune/agent.token")" \
      -H 'Content-Type: application/json' -d '{"codes":["KS-ABCD-1234"],"ttl":3600}' \
      "http://127.0.0.1:$agent_port/api/pack/export") || fail "pack export: curl exited $?"
    case "$reply" in *'"ok":true'*) ;; *) fail "pack export replied: $reply" ;; esac
    pack="$home/Downloads/Kestrune-Install-Pack.zip"
    if [ ! -f "$pack" ]; then
      fail "pack export saved no $pack"
    elif ! unzip -p "$pack" kestrune-agent.exe | cmp -s - "$packaged_exe"; then
      fail "the pack does not carry usr/lib/kestrune/kestrune-agent.exe"
    else
      echo "pack export from the unpacked package: $reply"
    fi
  fi
fi

if [ "$failures" -ne 0 ]; then
  echo "check-package: $failures failure(s)" >&2
  exit 1
fi
echo "check-package: the package is good"
