#!/bin/sh
# A Slurm cluster on this machine for the tests: munged, slurmctld and one
# slurmd per namespace host (tests/netns_hosts.sh), each node with its own
# hostname, all of it under one temporary directory.
#
#   slurm_cluster.sh up NAME NODES [OWNER]   stand the cluster NAME up on NODES
#                                  nodes node1..nodeNODES at 10.213.0.11, ...,
#                                  the controller in NAME-head at 10.213.0.1;
#                                  OWNER (default: the caller) is the process
#                                  whose end takes the cluster down: a watcher
#                                  does it within seconds, or the next clean
#   slurm_cluster.sh down NAME     cancel its jobs, end every process in its
#                                  namespaces, remove them and its directory;
#                                  fails if anything of it is left
#   slurm_cluster.sh clean         take down every cluster whose owner is gone
#                                  (its pid ended, or is another process's
#                                  now: the start time differs)
#   slurm_cluster.sh run NAME WHERE COMMAND...
#                                  COMMAND with the cluster's SLURM_CONF, in the
#                                  namespace of the controller (WHERE = head)
#                                  or of a node (WHERE = node2)
#   slurm_cluster.sh dir NAME      print the cluster's directory
#
# Nothing is written to the machine's own Slurm or munge configuration, and
# no cgroups are used. Needs root. NAME must start with "bsortslurm", so that
# no other test's namespaces are touched.
set -eu

HERE=$(cd "$(dirname "$0")" && pwd)
NETNS_HOSTS=$HERE/netns_hosts.sh
# What every daemon and watcher started here is started through.
STD_FDS_ONLY=$HERE/../scripts/std_fds_only.sh
SUBNET=10.213.0   # as netns_hosts.sh makes it
PREFIX=bsortslurm

usage() {
    echo "usage: $0 up NAME NODES [OWNER] | down NAME | clean | run NAME WHERE COMMAND... | dir NAME | watch NAME" >&2
    exit 2
}
die() { echo "$0: $*" >&2; exit 1; }

# A process's start time in clock ticks since boot (field 22 of its stat,
# counted after the command name, which may hold spaces); empty once it has
# ended, zombie or gone. With the pid it names one process, even after the
# pid is reused.
started_at() {
    sed -n 's/^.*) //p' "/proc/$1/stat" 2>/dev/null | awk '$1 != "Z" {print $20}'
}

# True while the cluster's owner runs: the pid it recorded, with the same
# start time.
owner_runs() {
    pid=$(cat "$1/owner" 2>/dev/null || true)
    start=$(cat "$1/owner_start" 2>/dev/null || true)
    [ -n "$pid" ] && [ -n "$start" ] && [ "$(started_at "$pid")" = "$start" ]
}

[ $# -ge 1 ] || usage
action=$1
shift
if [ "$action" != clean ]; then
    [ $# -ge 1 ] || usage
    name=$1
    shift
    case $name in "$PREFIX"*) ;; *) echo "$0: cluster name must start with $PREFIX" >&2; exit 2 ;; esac
    dir=${TMPDIR:-/tmp}/$name
fi

# Enter a namespace with nsenter, not "ip netns exec": the latter remounts
# /sys, which hides /sys/fs/cgroup, and slurmd then dies at start.
in_netns() {
    ns=$1
    shift
    nsenter --net="/run/netns/$ns" "$@"
}

# A daemon started from here must not hold the caller's standard streams
# (ctest waits for them to close), its session, nor any other descriptor of
# its (a lock of the caller's would stay held while the cluster lives).
detach() {
    log=$1 ns=$2
    shift 2
    setsid -f "$STD_FDS_ONLY" nsenter --net="/run/netns/$ns" "$@" </dev/null >>"$log" 2>&1
}

run_in() {
    where=$1
    shift
    [ -f "$dir/slurm.conf" ] || die "no cluster $name (no $dir/slurm.conf)"
    case $where in
    head) ns=$name-head ;;
    node[0-9]*) ns=$name-h${where#node} ;;
    *) die "no place $where: head or nodeN" ;;
    esac
    SLURM_CONF=$dir/slurm.conf
    export SLURM_CONF
    exec nsenter --net="/run/netns/$ns" "$@"
}

write_config() {
    nodes=$1
    cat >"$dir/slurm.conf" <<EOF
ClusterName=bsorttest
SlurmctldHost=head($SUBNET.1)
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
AuthInfo=socket=$dir/munge/munge.socket
CredType=cred/munge
StateSaveLocation=$dir/ctld
SlurmctldPidFile=$dir/run/slurmctld.pid
SlurmctldLogFile=$dir/log/slurmctld.log
SlurmdSpoolDir=$dir/spool/%n
SlurmdPidFile=$dir/run/slurmd-%n.pid
SlurmdLogFile=$dir/log/slurmd-%n.log
# The nodes share one /tmp: PMIx's per-step directories would collide.
TmpFS=$dir/tmp/%n
# No cgroups: processes are tracked by their parents, tasks are not bound.
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
MpiDefault=none
# Several slurmd on one machine: each node is what this file says it is.
SlurmdParameters=config_overrides
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
SchedulerType=sched/builtin
# A batch job starts at the next scheduling pass, not after a delay.
SchedulerParameters=batch_sched_delay=0
# A node lost is noticed within seconds; once it answers again it is back.
SlurmdTimeout=6
MessageTimeout=5
ReturnToService=2
# SIGKILL this soon after SIGTERM when a job is cancelled or out of time.
KillWait=2
InactiveLimit=0
MinJobAge=600
# Not the machine's own spank plugins.
PlugStackConfig=$dir/plugstack.conf
EOF
    : >"$dir/plugstack.conf"
    i=1
    while [ "$i" -le "$nodes" ]; do
        echo "NodeName=node$i NodeAddr=$SUBNET.$((10 + i)) CPUs=2 State=UNKNOWN" >>"$dir/slurm.conf"
        i=$((i + 1))
    done
    echo "PartitionName=test Nodes=node[1-$nodes] Default=YES MaxTime=INFINITE State=UP" >>"$dir/slurm.conf"
    # Job ids of their own: Open MPI names a directly launched job's shared
    # memory after its Slurm job id and the node's name, which another
    # cluster on this machine, counting from 1 with nodes of the same names,
    # would give its jobs at the same time.
    echo "FirstJobId=$(( $(od -An -N4 -tu4 /dev/urandom) % 60000000 + 1000 ))" >>"$dir/slurm.conf"
}

# Waits up to $1 seconds for the command after it to succeed.
wait_for() {
    limit=$1
    shift
    tries=0
    until "$@" >/dev/null 2>&1; do
        tries=$((tries + 1))
        [ "$tries" -le $((limit * 10)) ] || return 1
        sleep 0.1
    done
}

nodes_idle() {
    # Every node answers and is free.
    out=$(SLURM_CONF=$dir/slurm.conf in_netns "$name-head" sinfo -h -N -o '%N %t') || return 1
    [ -n "$out" ] && ! echo "$out" | grep -qv ' idle$'
}

up() {
    nodes=$1 cluster_owner=$2
    clean
    { [ ! -e "$dir" ] && [ ! -e "/run/netns/$name-head" ]; } ||
        die "cluster $name exists and its owner $(cat "$dir/owner" 2>/dev/null) still runs"
    owner_start=$(started_at "$cluster_owner")
    [ -n "$owner_start" ] || die "no process $cluster_owner to own the cluster"
    # A half-made cluster is worse than none, also when the set-up is
    # interrupted.
    if [ -z "${KEEP_BROKEN:-}" ]; then
        trap 'down >/dev/null 2>&1 || true' EXIT
        trap 'exit 130' INT
        trap 'exit 143' TERM
        trap 'exit 129' HUP
    fi
    mkdir -p "$dir/munge" "$dir/ctld" "$dir/run" "$dir/log" "$dir/spool" "$dir/tmp"
    # The pid alone in "owner", as older checkouts of these tests read it.
    echo "$cluster_owner" >"$dir/owner"
    echo "$owner_start" >"$dir/owner_start"
    # munged wants its socket's directory reachable by every user.
    chmod 755 "$dir" "$dir/munge"
    "$NETNS_HOSTS" up "$name" "$nodes"
    write_config "$nodes"

    # A key made for this cluster alone.
    dd if=/dev/urandom of="$dir/munge/munge.key" bs=1024 count=1 2>/dev/null
    chmod 400 "$dir/munge/munge.key"
    detach "$dir/log/munged.out" "$name-head" munged --force \
        --key-file="$dir/munge/munge.key" --socket="$dir/munge/munge.socket" \
        --pid-file="$dir/run/munged.pid" --log-file="$dir/log/munged.log" \
        --seed-file="$dir/munge/munged.seed"
    wait_for 10 test -S "$dir/munge/munge.socket" || die "munged did not start: $(cat "$dir/log/munged.log" 2>/dev/null)"

    # Each daemon in a UTS namespace of its own with the hostname of its
    # node: Open MPI tells hosts apart by their names.
    detach "$dir/log/slurmctld.out" "$name-head" unshare --uts \
        sh -c "hostname head && SLURM_CONF=$dir/slurm.conf exec slurmctld -D -i -f $dir/slurm.conf"
    i=1
    while [ "$i" -le "$nodes" ]; do
        mkdir -p "$dir/spool/node$i" "$dir/tmp/node$i"
        detach "$dir/log/slurmd-node$i.out" "$name-h$i" unshare --uts \
            sh -c "hostname node$i && SLURM_CONF=$dir/slurm.conf exec slurmd -D -N node$i -f $dir/slurm.conf"
        i=$((i + 1))
    done
    wait_for 60 nodes_idle || die "the nodes did not come up: $(SLURM_CONF=$dir/slurm.conf in_netns "$name-head" sinfo -N 2>&1)"
    # The daemons end with their owner, not only at the next set-up.
    setsid -f "$STD_FDS_ONLY" "$0" watch "$name" </dev/null >>"$dir/log/watch.log" 2>&1
    wait_for 10 test -s "$dir/run/watch.pid" || die "the owner's watcher did not start"
    trap - EXIT INT TERM HUP
}

# Takes the cluster down once its owner has ended; ends by itself when the
# cluster goes first.
watch() {
    echo $$ >"$dir/run/watch.pid"
    while [ -d "$dir" ] && owner_runs "$dir"; do sleep 1; done
    [ -d "$dir" ] || exit 0
    echo "$0: the owner $(cat "$dir/owner") of $name has ended: taking the cluster down" >&2
    down
}

# Processes of the cluster: everything in its namespaces.
cluster_pids() {
    for ns in $(ip netns list | awk '{print $1}'); do
        case $ns in "$name"-head|"$name"-h[0-9]*) ip netns pids "$ns" ;; esac
    done
}

down() {
    watcher=$(cat "$dir/run/watch.pid" 2>/dev/null || true)
    if [ -n "$watcher" ] && [ "$watcher" != $$ ]; then kill "$watcher" 2>/dev/null || true; fi
    if [ -S "$dir/munge/munge.socket" ] && [ -e "/run/netns/$name-head" ]; then
        # Killing slurmd does not end the jobs it started, so they go first.
        SLURM_CONF=$dir/slurm.conf timeout 10 nsenter --net="/run/netns/$name-head" \
            scancel --full --quiet --user=root >/dev/null 2>&1 || true
        # shellcheck disable=SC2016 # expanded by the inner shell, at each try
        SLURM_CONF=$dir/slurm.conf wait_for 10 sh -c \
            '[ -z "$(nsenter --net=/run/netns/'"$name"'-head squeue -h -o %i)" ]' || true
    fi
    "$NETNS_HOSTS" down "$name"
    rm -rf "$dir"
    left=$(ip netns list | awk '{print $1}' | grep -E "^$name-(head|h[0-9]+)\$" || true)
    [ -z "$left" ] || die "namespaces left: $left"
    [ ! -e "$dir" ] || die "directory left: $dir"
    # Daemons that left their namespace's list of pids would still name the
    # cluster's files on their command line.
    stray=$(pgrep -f -- "$dir/" || true)
    [ -z "$stray" ] || die "processes left: $stray"
}

clean() {
    # By the owner its directory records. A cluster with no start time beside
    # its owner's pid was stood up by an older checkout of these tests, which
    # cleans up after itself by its own rule: it is left alone.
    for record in "${TMPDIR:-/tmp}/$PREFIX"*/owner_start; do
        [ -f "$record" ] || continue
        other_dir=$(dirname "$record")
        other=$(basename "$other_dir")
        if ! owner_runs "$other_dir"; then
            echo "$0: taking down $other, abandoned by $(cat "$other_dir/owner" 2>/dev/null || echo "an unknown owner")" >&2
            "$0" down "$other"
        fi
    done
}

case $action in up|down|clean|watch)
    # 77: skipped, for ctest.
    [ "$(id -u)" -eq 0 ] || { echo "$0: needs root (network namespaces, Slurm daemons)" >&2; exit 77; } ;;
esac
case $action in
up)
    { [ $# -ge 1 ] && [ $# -le 2 ]; } || usage
    up "$1" "${2:-$PPID}"
    ;;
down)
    [ $# -eq 0 ] || usage
    down
    ;;
clean)
    [ $# -eq 0 ] || usage
    clean
    ;;
run)
    [ $# -ge 2 ] || usage
    run_in "$@"
    ;;
dir)
    echo "$dir"
    ;;
watch)
    [ $# -eq 0 ] || usage
    watch
    ;;
*)
    usage
    ;;
esac
