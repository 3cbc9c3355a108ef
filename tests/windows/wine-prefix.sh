#!/usr/bin/env bash
# Makes a fresh Wine prefix for this test run and puts the stand-in
# powershell.exe where Windows keeps PowerShell.
# Usage: wine-prefix.sh WINE PREFIX STANDIN_POWERSHELL
set -euo pipefail
wine=$1 prefix=$2 standin=$3
rm -rf "$prefix"
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY
"$wine" wineboot --init >/dev/null 2>&1
dest="$prefix/drive_c/windows/system32/WindowsPowerShell/v1.0"
mkdir -p "$dest"
cp "$standin" "$dest/powershell.exe"
# The prefix must be complete before the tests start their own Wine processes.
wineserver=$(dirname "$(readlink -f "$(command -v "$wine")")")/wineserver
[ -x "$wineserver" ] || wineserver=wineserver
WINEPREFIX=$prefix "$wineserver" -w || true
test -f "$prefix/system.reg"
