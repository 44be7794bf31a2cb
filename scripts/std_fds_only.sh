#!/bin/bash
# std_fds_only.sh COMMAND [ARG...]: runs COMMAND with standard input, output
# and error open and no other descriptor, for a daemon or a watcher that the
# test fixtures start: one that kept its caller's would keep a lock held and
# a pipe's reader waiting for as long as it lives.
# One compound command, read whole before it runs: the script's own
# descriptor is among those closed.
{
  usage="usage: scripts/std_fds_only.sh COMMAND [ARG...]"
  case "${1:-}" in
    -h | --help) printf '%s\n%s\n' "$usage" "Runs COMMAND with only standard input, output and error open."; exit 0 ;;
    "") printf 'std_fds_only.sh: no command (%s)\n' "$usage" >&2; exit 2 ;;
  esac
  for fd in /proc/self/fd/*; do
    fd="${fd##*/}"
    if [ "$fd" -gt 2 ] && [ -e "/proc/self/fd/$fd" ]; then exec {fd}>&-; fi
  done
  exec "$@"
}
