#!/usr/bin/env bash
# Builds the Debian package and the RPM in a configured build tree and checks
# them as a packager would: lintian without errors or warnings, rpmlint
# without errors (on a copy signed with a throwaway key), the dependencies
# computed from the shared libraries, every file's owner and mode; then, in
# each package unpacked into a throwaway root (dpkg-deb -x; rpm2cpio | cpio):
# the files, the desktop entry, the AppStream metadata, the icons, the manual
# page and the user guide it names, and the program answering `version` and
# `status` (against the simulated platform on loopback, signed out) with the
# modules of that root.
#
#   packaging/check-package.sh BUILD_DIR
#
# BUILD_DIR must have `kestrune`, `kestrune-devcenter` and
# `kestrune_packaging_files` built.
set -euo pipefail
# shellcheck source=scripts/lib/loopback.sh
source "$(dirname "$0")/../scripts/lib/loopback.sh"

here=$(cd "$(dirname "$0")" && pwd)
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
(cd "$build" && cpack -G 'DEB;RPM' >"$work/cpack.log" 2>&1) || {
  cat "$work/cpack.log" >&2
  exit 1
}
deb=$(find "$build/package" -maxdepth 1 -name 'kestrune_*.deb' | head -n1)
rpm=$(find "$build/package" -maxdepth 1 -name 'kestrune-*.rpm' ! -name '*.src.rpm' | head -n1)
[ -n "$deb" ] || { echo "check-package: cpack made no .deb" >&2; exit 1; }
[ -n "$rpm" ] || { echo "check-package: cpack made no .rpm" >&2; exit 1; }
echo "packages: $deb $rpm"

version=$(dpkg-deb -f "$deb" Version)
rpm_version=$(rpm -qp --qf '%{VERSION}' "$rpm")
[ "$rpm_version" = "$version" ] || fail "the RPM is version $rpm_version, the .deb $version"
# The network transport is a module the executable opens when needed.
net_needs_curl=false
ldd "$build/src/kestrune-net.so" | grep -q libcurl && net_needs_curl=true

# --- The Debian package: Depends, lintian ------------------------------------
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
case "$depends" in *libc6*) ;; *) fail "Depends was not computed from the shared libraries" ;; esac
if $net_needs_curl; then
  case "$depends" in *libcurl*) ;; *) fail "Depends lacks libcurl" ;; esac
fi
# The private modules need no ldconfig, so the package has no maintainer scripts.
maint=$(dpkg-deb --ctrl-tarfile "$deb" | tar -t | grep -E '/(pre|post)(inst|rm)$' || true)
[ -z "$maint" ] || fail "the .deb has maintainer scripts: $maint"

# lintian: errors and warnings fail the check.
echo "lintian:"
lintian --tag-display-limit 0 --fail-on error,warning --allow-root "$deb" >"$work/lintian.log" 2>&1 ||
  fail "lintian reported errors or warnings"
cat "$work/lintian.log"

# --- The RPM: Requires, Provides, rpmlint ------------------------------------
requires=$(rpm -qpR "$rpm")
grep -q '^libc\.so\.6' <<<"$requires" || fail "Requires was not computed from the shared libraries"
if $net_needs_curl; then
  grep -q '^libcurl\.so' <<<"$requires" || fail "Requires lacks libcurl"
fi
# Nothing may link against the modules: they are no library names to offer.
provided=$(rpm -qp --provides "$rpm" | grep 'kestrune-.*\.so' || true)
[ -z "$provided" ] || fail "the RPM provides its private modules: $provided"
scripts=$(rpm -qp --scripts "$rpm")
[ -z "$scripts" ] || fail "the RPM has scriptlets: $scripts"

# Releases are signed with the project's key; here a copy is signed with a
# key made for this run, and its public half is the only one the throwaway
# rpm database knows, so rpm and rpmlint check a real signature.
rpmhome="$work/rpmhome"
export GNUPGHOME="$work/gnupg"
mkdir -m 700 "$GNUPGHOME" "$rpmhome"
signer='Kestrune package check <check@localhost>'
signed="$work/signed/$(basename "$rpm")"
mkdir "$work/signed"
cp "$rpm" "$signed"
printf '%%_dbpath %s/db\n' "$rpmhome" >"$rpmhome/.rpmmacros"
if gpg --batch --passphrase '' --quick-gen-key "$signer" ed25519 sign 1d >"$work/gpg.log" 2>&1 &&
  gpg --batch --armor --export "$signer" >"$work/signer.asc" 2>>"$work/gpg.log" &&
  HOME=$rpmhome rpmsign --define "__gpg $(command -v gpg)" --define "_gpg_name $signer" \
    --addsign "$signed" >>"$work/gpg.log" 2>&1 &&
  HOME=$rpmhome rpm --initdb && HOME=$rpmhome rpm --import "$work/signer.asc"; then
  checksig=$(HOME=$rpmhome rpm -K "$signed" 2>&1 || true)
  case "$checksig" in *"signatures OK"*) ;; *) fail "the signed RPM does not verify: $checksig" ;; esac
else
  fail "could not sign the RPM: $(cat "$work/gpg.log")"
fi
gpgconf --kill all 2>/dev/null || true

# rpmlint: errors fail the check, and so does any warning but one: rpmlint
# 2.4 matches binaries against the section of each manual page ("1"), not
# its name, and so reports no-manual-page-for-binary for every program; the
# manual page is checked below.
echo "rpmlint:"
rpmlint_rc=0
HOME=$rpmhome rpmlint -c "$here/rpmlint.toml" "$signed" >"$work/rpmlint.log" 2>&1 || rpmlint_rc=$?
cat "$work/rpmlint.log"
[ "$rpmlint_rc" -eq 0 ] || fail "rpmlint exited $rpmlint_rc"
grep -q ': E: ' "$work/rpmlint.log" && fail "rpmlint reported errors"
unexpected=$(grep ': W: ' "$work/rpmlint.log" | grep -v ': W: no-manual-page-for-binary kestrune$' || true)
[ -z "$unexpected" ] || fail "rpmlint warned: $unexpected"

# --- Owners and modes, from each package's own listing -----------------------
# Lines "MODE OWNER/GROUP /PATH".
check_modes() {
  local label=$1 mode owner path
  while read -r mode owner path; do
    [ "$owner" = root/root ] || fail "$label: $path belongs to $owner"
    case "$mode" in
      l*) continue ;;
      *[sStT]*) fail "$label: $path has mode $mode (set-id or sticky)" ;;
      ?????w????|????????w?) fail "$label: $path is writable by others ($mode)" ;;
    esac
    case "$path" in
      /usr/bin/kestrune) [ "$mode" = -rwxr-xr-x ] || fail "$label: $path has mode $mode" ;;
      /usr/share/*) case "$mode" in -*x*) fail "$label: $path is executable ($mode)" ;; esac ;;
    esac
    case "$mode" in d*) [ "$mode" = drwxr-xr-x ] || fail "$label: folder $path has mode $mode" ;; esac
  done
}
dpkg-deb -c "$deb" | awk '{p = $6; sub(/^\./, "", p); sub(/\/$/, "", p); if (p != "") print $1, $2, p}' \
  >"$work/deb.modes"
rpm -qp --qf '[%{FILEMODES:perms} %{FILEUSERNAME}/%{FILEGROUPNAME} %{FILENAMES}\n]' "$rpm" \
  >"$work/rpm.modes"
check_modes .deb <"$work/deb.modes"
check_modes RPM <"$work/rpm.modes"
# The RPM owns its own folders only: the file system's and the icon theme's
# belong to their packages.
shared=$(awk '$1 ~ /^d/ {print $3}' "$work/rpm.modes" |
  grep -vE '^/usr/(lib/kestrune|share/doc/kestrune|lib/\.build-id)(/|$)' || true)
[ -z "$shared" ] || fail "the RPM owns shared folders: $shared"

# --- Each package unpacked ---------------------------------------------------
loopback_no_proxy
sim_url=
"$devcenter" --port 0 --quiet >"$work/sim.log" 2>&1 &
pids+=("$!")
if sim_port=$(wait_number "$work/sim.log"); then
  sim_url=http://127.0.0.1:$sim_port
else
  fail "the simulator printed no address"
fi
win_exe=$(sed -n 's/^KESTRUNE_WINDOWS_EXE:FILEPATH=//p' "$build/CMakeCache.txt")
expected_version="Kestrune client $version (linux/$(dpkg-deb -f "$deb" Architecture))"

check_root() {
  local label=$1 root=$2 f size png out home kestrune guide man_warnings loader_log
  for f in usr/bin/kestrune usr/lib/kestrune/kestrune-core.so usr/lib/kestrune/kestrune-net.so \
    usr/lib/kestrune/kestrune-agent.so usr/lib/kestrune/kestrune-window.so \
    usr/share/applications/com.kestrune.Client.desktop \
    usr/share/metainfo/com.kestrune.Client.metainfo.xml \
    usr/share/icons/hicolor/scalable/apps/kestrune.svg \
    usr/share/man/man1/kestrune.1.gz \
    usr/share/doc/kestrune/copyright usr/share/doc/kestrune/README.md; do
    [ -e "$root/$f" ] || fail "$label: missing $f"
  done
  # The Windows executable for batch install packs is data here: with the
  # modules, never in the PATH.
  [ -e "$root/usr/bin/kestrune-agent.exe" ] && fail "$label: kestrune-agent.exe is in /usr/bin"
  local packaged_exe=$root/usr/lib/kestrune/kestrune-agent.exe
  if [ -n "$win_exe" ]; then
    if [ ! -f "$packaged_exe" ]; then
      fail "$label: missing usr/lib/kestrune/kestrune-agent.exe"
    elif ! cmp -s "$win_exe" "$packaged_exe"; then
      fail "$label: usr/lib/kestrune/kestrune-agent.exe is not the Windows build given"
    fi
  fi
  for size in 16 24 32 48 64 128 256; do
    png="$root/usr/share/icons/hicolor/${size}x${size}/apps/kestrune.png"
    if [ ! -e "$png" ]; then
      fail "$label: missing the ${size}x${size} icon"
    elif ! file "$png" | grep -q "PNG image data, $size x $size"; then
      fail "$label: $(file "$png")"
    fi
  done
  desktop-file-validate "$root/usr/share/applications/com.kestrune.Client.desktop" ||
    fail "$label: desktop-file-validate"
  appstreamcli validate --no-net "$root/usr/share/metainfo/com.kestrune.Client.metainfo.xml" ||
    fail "$label: appstreamcli validate"
  man_warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l \
    "$root/usr/share/man/man1/kestrune.1.gz" 2>&1 >/dev/null || true)
  [ -z "$man_warnings" ] || fail "$label: manual page: $man_warnings"
  # The manual page sends readers to the user guide for the --json keys.
  guide=$(gzip -dc "$root/usr/share/man/man1/kestrune.1.gz" |
    grep -oE '/usr/share/doc/kestrune/[^ ]+' | head -n1 || true)
  if [ -z "$guide" ]; then
    fail "$label: the manual page names no user guide"
  elif [ ! -f "$root$guide" ]; then
    fail "$label: the manual page names $guide, which the package lacks"
  fi

  # The unpacked program, with a throwaway home, against the simulator.
  home="$work/home-$label"
  mkdir -m 700 "$home"
  kestrune="$root/usr/bin/kestrune"
  out=$(HOME="$home" "$kestrune" version) || fail "$label: version exited $?"
  [ "$out" = "$expected_version" ] || fail "$label: version printed: $out"
  echo "$label: $out"
  [ -n "$sim_url" ] || return 0
  out=$(HOME="$home" KESTRUNE_CENTER="$sim_url" KESTRUNE_WRENLY_BASE="$sim_url" "$kestrune" status) ||
    fail "$label: status exited $?: $out"
  case "$out" in 未登录。平台当前：在线*) ;; *) fail "$label: status printed: $out" ;; esac
  out=$(HOME="$home" KESTRUNE_CENTER="$sim_url" KESTRUNE_WRENLY_BASE="$sim_url" \
    "$kestrune" status --json) || fail "$label: status --json exited $?: $out"
  case "$out" in *'"signed_in":false'*) ;; *) fail "$label: status --json printed: $out" ;; esac
  case "$out" in *'"public":{"online_nodes":'*) ;; *) fail "$label: status --json printed: $out" ;; esac
  echo "$label: status: $out"
  # The modules come from this root (../lib/kestrune), not the build tree.
  # The simulator by its address needs no libcurl; by a host name it does.
  loader_log=$(LD_DEBUG=files HOME="$home" KESTRUNE_CENTER="$sim_url" \
    KESTRUNE_WRENLY_BASE="$sim_url" "$kestrune" status 2>&1 >/dev/null || true)
  grep -q "file=$root/usr/.*lib/kestrune/kestrune-core.so" <<<"$loader_log" ||
    fail "$label: status did not open kestrune-core.so from the package"
  grep -q "kestrune-net.so" <<<"$loader_log" &&
    fail "$label: status against $sim_url opened kestrune-net.so"
  local by_name=${sim_url/127.0.0.1/localhost}
  loader_log=$(LD_DEBUG=files HOME="$home" KESTRUNE_CENTER="$by_name" \
    KESTRUNE_WRENLY_BASE="$by_name" "$kestrune" status 2>&1 >/dev/null) ||
    fail "$label: status against $by_name failed"
  grep -q "file=$root/usr/.*lib/kestrune/kestrune-net.so" <<<"$loader_log" ||
    fail "$label: status against $by_name did not open kestrune-net.so from the package"

  # The unpacked program's agent exports a batch install pack carrying the
  # packaged Windows executable.
  [ -f "$packaged_exe" ] || return 0
  local agent_port reply pack
  mkdir -p "$home/Downloads"
  LD_DEBUG=files HOME="$home" "$kestrune" agent >"$work/agent-$label.out" \
    2>"$work/agent-$label.err" &
  pids+=("$!")
  if ! agent_port=$(wait_number "$work/agent-$label.out"); then
    fail "$label: the agent printed no address: $(grep -v 'file=\|^ *[0-9]*:\s*$' \
      "$work/agent-$label.err")"
    return 0
  fi
  grep -q "file=$root/usr/.*lib/kestrune/kestrune-agent.so" "$work/agent-$label.err" ||
    fail "$label: the agent did not open kestrune-agent.so from the package"
  reply=$(curl -sS -H "X-Kestrune-Token: $(cat "$home/.kestrune/agent.token")" \
    -H 'Content-Type: application/json' -d '{"codes":["KS-ABCD-1234"],"ttl":3600}' \
    "http://127.0.0.1:$agent_port/api/pack/export") || fail "$label: pack export: curl exited $?"
  case "$reply" in *'"ok":true'*) ;; *) fail "$label: pack export replied: $reply" ;; esac
  pack="$home/Downloads/Kestrune-Install-Pack.zip"
  if [ ! -f "$pack" ]; then
    fail "$label: pack export saved no $pack"
  elif ! unzip -p "$pack" kestrune-agent.exe | cmp -s - "$packaged_exe"; then
    fail "$label: the pack does not carry usr/lib/kestrune/kestrune-agent.exe"
  else
    echo "$label: pack export: $reply"
  fi
}

dpkg-deb -x "$deb" "$work/root-deb"
check_root deb "$work/root-deb"
mkdir "$work/root-rpm"
(cd "$work/root-rpm" && rpm2cpio "$rpm" | cpio -idm --quiet) || fail "rpm2cpio | cpio failed"
check_root rpm "$work/root-rpm"

if [ "$failures" -ne 0 ]; then
  echo "check-package: $failures failure(s)" >&2
  exit 1
fi
echo "check-package: both packages are good"
