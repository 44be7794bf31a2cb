#!/bin/sh
# A Slurm cluster on this machine for the tests: munged, slurmctld and one
# slurmd per namespace host (tests/netns_hosts.sh), each node with its own
# hostname, all of it under one temporary directory.
#
#   slurm_cluster.sh up NAME NODES [OWNER]   stand the cluster NAME up on NODES
#                                  nodes node1..nodeNODES at 10.213.0.11, ...,
#                                  the controller in NAME-head at 10.213.0.1;
#                                  OWNER (default: the caller) is the process
#                                  whose end leaves the cluster abandoned
#   slurm_cluster.sh down NAME     cancel its jobs, end every process in its
#                                  namespaces, remove them and its directory;
#                                  fails if anything of it is left
#   slurm_cluster.sh clean         take down every cluster whose owner is gone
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
SUBNET=10.213.0   # as netns_hosts.sh makes it
PREFIX=bsortslurm

usage() {
    echo "usage: $0 up NAME NODES [OWNER] | down NAME | clean | run NAME WHERE COMMAND... | dir NAME" >&2
    exit 2
}
die() { echo "$0: $*" >&2; exit 1; }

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
# (ctest waits for them to close) nor its session.
detach() {
    log=$1 ns=$2
    shift 2
    setsid -f nsenter --net="/run/netns/$ns" "$@" </dev/null >>"$log" 2>&1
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
    [ ! -e "$dir" ] && [ ! -e "/run/netns/$name-head" ] ||
        die "cluster $name exists and its owner $(cat "$dir/owner" 2>/dev/null) still runs"
    # A half-made cluster is worse than none.
    [ -n "${KEEP_BROKEN:-}" ] || trap 'down >/dev/null 2>&1 || true' EXIT
    mkdir -p "$dir/munge" "$dir/ctld" "$dir/run" "$dir/log" "$dir/spool" "$dir/tmp"
    echo "$cluster_owner" >"$dir/owner"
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
    trap - EXIT
}

# Processes of the cluster: everything in its namespaces.
cluster_pids() {
    for ns in $(ip netns list | awk '{print $1}'); do
        case $ns in "$name"-head|"$name"-h[0-9]*) ip netns pids "$ns" ;; esac
    done
}

down() {
    if [ -S "$dir/munge/munge.socket" ] && [ -e "/run/netns/$name-head" ]; then
        # Killing slurmd does not end the jobs it started, so they go first.
        SLURM_CONF=$dir/slurm.conf timeout 10 nsenter --net="/run/netns/$name-head" \
            scancel --full --quiet --user=root >/dev/null 2>&1 || true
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
    # By its namespaces, or by its directory if those are gone already.
    for other in $({
        ip netns list | awk '{print $1}' | sed -n "s/^\($PREFIX.*\)-head\$/\1/p"
        for d in "${TMPDIR:-/tmp}/$PREFIX"*/owner; do [ -f "$d" ] && basename "$(dirname "$d")"; done
    } | sort -u); do
        owner=$(cat "${TMPDIR:-/tmp}/$other/owner" 2>/dev/null || true)
        if [ -z "$owner" ] || ! kill -0 "$owner" 2>/dev/null; then
            echo "$0: taking down $other, abandoned by ${owner:-an unknown owner}" >&2
            "$0" down "$other"
        fi
    done
}

case $action in up|down|clean)
    # 77: skipped, for ctest.
    [ "$(id -u)" -eq 0 ] || { echo "$0: needs root (network namespaces, Slurm daemons)" >&2; exit 77; } ;;
esac
case $action in
up)
    [ $# -ge 1 ] && [ $# -le 2 ] || usage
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
*)
    usage
    ;;
esac
