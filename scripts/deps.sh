#!/usr/bin/env bash
# Installs every Debian package that building, testing and the demo need.
# Idempotent: asks apt only for what is missing, and refreshes the index only then.
set -euo pipefail

packages=(
  build-essential cmake pkg-config git ca-certificates
  libcurl4-openssl-dev nlohmann-json3-dev libcpp-httplib-dev libssl-dev libzip-dev libfmt-dev
  qt6-base-dev libgl-dev fonts-noto-cjk fonts-noto-core
  libgtest-dev libgmock-dev bats shellcheck xvfb xauth clang-format
  libbenchmark-dev wrk zip unzip curl procps util-linux iproute2 nodejs
  clang-16 libclang-rt-16-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

[ ${#missing[@]} -eq 0 ] && exit 0

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi
echo "deps: installing ${missing[*]}" >&2
"${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
"${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
