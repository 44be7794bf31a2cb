#!/bin/sh
# Launch agent of the MPIs (Open MPI's --mca plm_rsh_agent, hydra's
# -launcher-exec) for "hosts" that are network namespaces on this machine:
# called like ssh, as AGENT [OPTIONS] HOST COMMAND..., it runs COMMAND in the
# namespace named HOST instead of over the network. Only namespaces whose name
# starts with "bsort" are accepted.
#
# Under hydra, which notices no lost host by itself, it does what ssh with
# ServerAliveInterval=1 and ServerAliveCountMax=10 would: it gives a host up
# once it has not reached the head (10.213.0.1, where the launcher runs) for
# 10 s, ends what it started there, exits 255 and ends the launcher (two
# SIGTERMs), which then ends the rest of the job. Open MPI has a keepalive of
# its own, and ends the job when the agent of a daemon kept attached
# (orte_leave_session_attached) exits non-zero; this one, beside it, gave up
# hosts whose delayed link's relay was starved on two busy cores (round
# trips of 11 s), which Open MPI's rides out.
# A signal to the agent ends what it started.
#
# Each host has a temporary directory of its own, as a real host has its own
# /tmp: TMPDIR=/tmp/bsort-hosts/HOST (BSORT_HOSTS_TMP/HOST if that is set),
# which tests/netns_hosts.sh down removes. /tmp/bsort-hosts must be this
# user's own directory, which no one else may write: a name in a shared /tmp
# that another user made first, or a symlink, is refused.
# Every namespace shares this machine's /tmp and host name, so Open MPI's
# daemons would all keep their session directories in one
# /tmp/ompi.HOSTNAME.UID/jf.JOB, making and removing it at once; a daemon that
# loses that race exits silently, once it has detached, and mpirun waits for
# it for ever (seen on 3 jobs in 20 at 32 hosts on a busy machine).
# Needs ping and ps (iputils-ping, procps).
set -eu

case ${1:-} in
-h|--help)
    echo "usage: scripts/mpi_netns_agent.sh [-x|-n|-T|-tt]... HOST COMMAND..."
    echo
    echo "The MPIs' launch agent for namespace hosts (tests/netns_hosts.sh): runs COMMAND"
    echo "in the network namespace HOST (a name starting \"bsort\"), as ssh would on a"
    echo "real host; the MPIs call it, not a user. Exit status: COMMAND's; 255 when HOST"
    echo "was given up or the agent was signalled; 2 for a bad argument; 1 when its"
    echo "hosts' temporary directory is not safe to use."
    exit 0 ;;
esac

# mpirun may pass ssh-style options before the host; none apply here.
while [ $# -gt 0 ]; do
    case $1 in
    -x|-n|-T|-tt) shift ;;
    -*) echo "$0: unknown option $1" >&2; exit 2 ;;
    *) break ;;
    esac
done
[ $# -ge 2 ] || { echo "usage: $0 HOST COMMAND..." >&2; exit 2; }
host=$1
shift
case $host in
bsort*) ;;
*) echo "$0: $host is not a test namespace" >&2; exit 2 ;;
esac
head_address=10.213.0.1
lost_after=10

# Every process started from here, the ranks too (hydra's proxy puts each in
# a session of its own), but not this one.
# shellcheck disable=SC2317 # run from the traps below
descendants() {
    ps -e -o pid=,ppid= | awk -v root=$$ '
        { parent[$1] = $2 }
        END {
            n = 1; tree[1] = root
            for (i = 1; i <= n; i++) for (p in parent) if (parent[p] == tree[i]) tree[++n] = p
            for (i = 2; i <= n; i++) print tree[i]
        }'
}
# shellcheck disable=SC2317 # run from the traps below
end_started() {
    # shellcheck disable=SC2046 # one pid a word
    kill -KILL $(descendants) 2> /dev/null || true
}

launcher=$PPID
hosts_tmp=${BSORT_HOSTS_TMP:-/tmp/bsort-hosts}
mkdir -m 700 "$hosts_tmp" 2> /dev/null || true
if [ -L "$hosts_tmp" ] || [ ! -d "$hosts_tmp" ] || [ "$(stat -c %u "$hosts_tmp")" != "$(id -u)" ] ||
    [ -n "$(find "$hosts_tmp" -maxdepth 0 -perm /022)" ]; then
    echo "$0: $hosts_tmp is not a directory of this user's own that no one else may write" \
        "(a symlink, another user's, or open to others): remove it" >&2
    exit 1
fi
host_tmp=$hosts_tmp/$host
mkdir -p "$host_tmp"
# The remote command arrives as ssh would hand it to the remote shell, and
# keeps no descriptor of the launcher's but its standard streams, as under ssh.
"$(dirname "$0")/std_fds_only.sh" ip netns exec "$host" env TMPDIR="$host_tmp" /bin/sh -c "$*" &
command=$!
# Hydra forwards a first SIGTERM to its proxies and waits for all of them,
# the lost one too; only a second one ends it. Known by its executable: Open
# MPI's launcher may be called mpiexec too.
# shellcheck disable=SC2317 # run from the traps below
tell_hydra() {
    for _ in 1 2; do
        sleep 1
        under_hydra || return
        kill -TERM "$launcher" 2> /dev/null || true
    done
}

under_hydra() {
    case $(readlink "/proc/$launcher/exe" 2> /dev/null) in
    */mpiexec.hydra) return 0 ;;
    *) return 1 ;;
    esac
}

(
    # A probe a second, however fast it fails (a link that is down may refuse
    # at once); ended with the command, the probe under way goes with it.
    probe='' pause=''
    trap 'kill $probe $pause 2> /dev/null; exit 0' TERM
    under_hydra || exit 0
    misses=0
    while [ "$misses" -lt "$lost_after" ]; do
        # An agent killed outright (SIGKILL) cannot end its watcher.
        kill -0 $$ 2> /dev/null || exit 0
        ip netns exec "$host" ping -c 1 -W 1 -q "$head_address" > /dev/null 2>&1 &
        probe=$!
        sleep 1 &
        pause=$!
        if wait "$probe"; then misses=0; else misses=$((misses + 1)); fi
        wait "$pause" || true
    done
    echo "$0: $host has not reached $head_address for $lost_after s; ending what runs there" >&2
    kill -USR1 $$
) &
watcher=$!
# Trapped only now: a subshell forked while the shell traps a signal may lose
# that signal (dash drops one that comes before the subshell's own trap), and
# the watcher, not ended, would keep this agent waiting for ever.
trap 'end_started; exit 255' HUP INT TERM
# The host given up: hydra is told once this agent has gone, so that it no
# longer waits for what ran there.
trap 'end_started; tell_hydra & exit 255' USR1

status=0
wait "$command" || status=$?
kill "$watcher" 2> /dev/null || true
wait "$watcher" 2> /dev/null || true
exit "$status"
