#!/usr/bin/env bash
# Installs every Debian package that building, testing and the demo need.
# Idempotent: asks apt only for what is missing, and refreshes the index only then.
set -euo pipefail

packages=(
  build-essential cmake pkg-config git ca-certificates
  libcurl4-openssl-dev nlohmann-json3-dev libcpp-httplib-dev libssl-dev libzip-dev libfmt-dev
  qt6-base-dev libgl-dev fonts-noto-cjk fonts-noto-core fonts-noto-color-emoji
  libgtest-dev libgmock-dev bats shellcheck xvfb xauth clang-format
  libbenchmark-dev wrk zip unzip curl procps util-linux iproute2 nodejs chromium
  lintian desktop-file-utils appstream librsvg2-bin file man-db
  rpm rpm2cpio rpmlint cpio gnupg
  openssl python3
  ansible-core ansible-lint openssh-server
  dbus-daemon libglib2.0-bin x11-utils xdotool
  at-spi2-core python3-pyatspi
  g++-mingw-w64-x86-64-posix wine64
  clang-16 libclang-rt-16-dev clang-tidy-16
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

# The Windows installer's Pester suite: PowerShell 7 as a .NET tool and the
# Pester module, both from NuGet, into build/tools; only with the .NET SDK and
# only when missing (scripts/test says so when there is no SDK).
install_pester_tools() {
  local root tools tmp
  command -v dotnet >/dev/null 2>&1 || return 0
  root=$(cd "$(dirname "$0")/.." && pwd)
  tools=$root/build/tools
  export DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1
  if [ ! -x "$tools/pwsh/pwsh" ]; then
    echo "deps: installing PowerShell 7.6.9 into build/tools/pwsh" >&2
    dotnet tool install PowerShell --version 7.6.9 --tool-path "$tools/pwsh" >&2
  fi
  if [ ! -f "$tools/nuget/pester/5.7.1/tools/Pester.psd1" ]; then
    echo "deps: installing Pester 5.7.1 into build/tools/nuget" >&2
    tmp=$(mktemp -d)
    cat >"$tmp/pester.csproj" <<XML
<Project Sdk="Microsoft.NET.Sdk">
  <PropertyGroup><TargetFramework>net$(dotnet --version | cut -d. -f1).0</TargetFramework></PropertyGroup>
  <ItemGroup><PackageDownload Include="Pester" Version="[5.7.1]" /></ItemGroup>
</Project>
XML
    dotnet restore "$tmp/pester.csproj" --packages "$tools/nuget" >&2
    rm -rf "$tmp"
  fi
}
install_pester_tools

[ ${#missing[@]} -eq 0 ] && exit 0

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi
echo "deps: installing ${missing[*]}" >&2
"${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
"${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
