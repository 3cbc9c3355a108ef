#!/usr/bin/env bash
# Sourced (not run) by the scripts that start servers on loopback, the
# simulated platform or the agent, and talk to them: bench/*.sh,
# packaging/check-package.sh, tests/agent/browser_test.sh.

# Loopback servers must not be reached through a proxy.
loopback_no_proxy() {
  export NO_PROXY=127.0.0.1,localhost,::1 no_proxy=127.0.0.1,localhost,::1
  unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY all_proxy
}

# Waits up to 15 s until FILE holds REGEX followed by a number and prints the
# number; REGEX defaults to the loopback address a server prints when it
# listens ("http://127.0.0.1:PORT"). None: shows FILE on standard error, fails.
wait_number() {
  local file=$1 regex=${2:-'http://127\.0\.0\.1:'} i
  for ((i = 0; i < 300; i++)); do
    if grep -qE "${regex}[0-9]+" "$file" 2>/dev/null; then
      grep -oE "${regex}[0-9]+" "$file" | head -1 | grep -oE '[0-9]+$'
      return 0
    fi
    sleep 0.05
  done
  echo "no ${regex}<number> in $file:" >&2
  cat "$file" >&2 || true
  return 1
}

# A scratch folder (printed into `scratch`) that goes at exit, after the
# background processes the script recorded with pids+=("$!") are stopped.
pids=()
scratch_dir() {
  scratch=$(mktemp -d)
  trap scratch_cleanup EXIT
}
scratch_cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$scratch"
}
