#!/bin/bash
# Stand-in for the node installer in the runner and command tests. It records
# how it was called into STANDIN_RECORD, prints the file STANDIN_OUT, and
# exits with STANDIN_EXIT (or is interrupted: STANDIN_INTERRUPT). It deletes the credentials file it read, as the
# real installer does.
set -u
rec=${STANDIN_RECORD:-/dev/null}
{
  printf 'self=%s\n' "$0"
  printf 'uid=%s\n' "$(id -u)"
  for a in "$@"; do printf 'arg=%s\n' "$a"; done
  if [ "${1:-}" = "--creds" ] && [ -f "${2:-}" ]; then
    sed 's/^/creds:/' -- "$2"
    rm -f -- "$2"
  fi
} >>"$rec"
if [ -n "${STANDIN_OUT:-}" ]; then cat -- "$STANDIN_OUT"; fi
# A Ctrl-C on the terminal: SIGINT to the client (STANDIN_INTERRUPT holds its
# process ID) and to this script.
if [ -n "${STANDIN_INTERRUPT:-}" ]; then
  kill -INT "$STANDIN_INTERRUPT"
  kill -INT $$
fi
exit "${STANDIN_EXIT:-0}"
