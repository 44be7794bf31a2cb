#!/bin/bash
# The daemons and watchers that the test fixtures start keep none of their
# caller's descriptors: across each command that starts them, this holds a
# lock shared (as `flock -s LOCK slurm_cluster.sh up ...` does) and the write
# end of a pipe as descriptor 12; the moment the command has returned, the
# lock can be taken alone at once and the pipe's reader sees its end.
# usage: test_fixture_descriptors.sh slurm SLURM_CLUSTER NAME NODES
#          stands up the suite's Slurm cluster (munged, slurmctld, slurmd,
#          the owner's watcher), owned by the caller, ctest, as its fixture
#        test_fixture_descriptors.sh netns NETNS_HOSTS AGENT
#          two namespace hosts, host 1's link relayed (vde_switch, wirefilter),
#          and a command on host 2 through the launch agent; all taken down
set -u
[ "$(id -u)" -eq 0 ] || { echo "SKIP: the fixtures need root"; exit 77; }
mode=$1
shift
dir=$(mktemp -d "${TMPDIR:-/tmp}/fixture_descriptors.XXXXXX")
cleanup=""
trap 'eval "$cleanup"; rm -rf "$dir"' EXIT
failed=0
fail() { echo "FAIL: $*"; failed=1; }
lock=$dir/lock
mkfifo "$dir/pipe"

# held COMMAND...: runs COMMAND with the lock and the pipe; its status in
# STATUS, its output in $dir/out.
held() {
    local reader tenths=0
    cat "$dir/pipe" >/dev/null &
    reader=$!
    exec 12>"$dir/pipe"
    flock -s "$lock" "$@" >"$dir/out" 2>&1
    STATUS=$?
    exec 12>&-
    echo "== $*: status $STATUS"
    cat "$dir/out"
    if [ "$STATUS" -eq 0 ]; then
        flock -n -x "$lock" true || fail "$*: its lock is still held after it returned"
    fi
    while kill -0 "$reader" 2>/dev/null && [ "$tenths" -lt 100 ]; do
        sleep 0.1
        tenths=$((tenths + 1))
    done
    if kill -0 "$reader" 2>/dev/null; then
        fail "$*: the pipe's reader saw no end within 10 s after it returned"
        kill "$reader"
    fi
    wait "$reader" 2>/dev/null
}

case $mode in
slurm)
    cluster=$1 name=$2 nodes=$3
    # The cluster is the Slurm tests' fixture: it stays up, owned by ctest.
    held "$cluster" up "$name" "$nodes" "$PPID"
    [ "$STATUS" -eq 0 ] || exit "$STATUS"
    ;;
netns)
    hosts=$1 agent=$2 name=bsortfds$$
    # shellcheck disable=SC2016 # expanded at the end
    cleanup='"$hosts" down "$name" >/dev/null 2>&1'
    held "$hosts" up "$name" 2 "$$"
    [ "$STATUS" -eq 0 ] || exit "$STATUS"
    held "$hosts" delay "$name" "$name-h1" 5+0
    [ "$STATUS" -eq 0 ] || fail "the relay did not start"
    # What runs on a host has no descriptor but its standard streams, as
    # under ssh (ls has its own on /proc/self/fd open).
    held "$agent" "$name-h2" ls /proc/self/fd
    fds=$(tr '\n' ' ' <"$dir/out")
    [ "$fds" = "0 1 2 3 " ] || fail "the command on the host had descriptors $fds"
    "$hosts" down "$name" || fail "taking the hosts down"
    cleanup=""
    ;;
*)
    echo "usage: $0 slurm SLURM_CLUSTER NAME NODES | netns NETNS_HOSTS AGENT" >&2
    exit 2
    ;;
esac
[ "$failed" -eq 0 ] && echo "the fixtures' daemons keep none of their caller's descriptors"
exit "$failed"
