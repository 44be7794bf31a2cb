#!/bin/sh
# Several "hosts" on one machine: network namespaces joined by a bridge, and
# the faults of a bad network between them.
#
#   netns_hosts.sh up NAME COUNT [OWNER]
#                                  make NAME-head, holding the bridge at
#                                  10.213.0.1/24, and hosts NAME-h1..NAME-hCOUNT
#                                  at 10.213.0.11, .12, ..., each on a veth
#                                  into the bridge, loopback up everywhere,
#                                  every address in every ARP table; OWNER is
#                                  the pid of the process whose end leaves the
#                                  set abandoned, for clean
#   netns_hosts.sh down NAME       end whatever still runs in the namespaces
#                                  of NAME and its relays, then delete them
#                                  (and with them links and bridges), the
#                                  relays' sockets, the hosts' temporary
#                                  directories and the owner's record
#   netns_hosts.sh clean           take down every set whose owner has ended:
#                                  its pid is gone or, reused, names a process
#                                  that started at another time
#   netns_hosts.sh cut NAME HOST   set HOST's link down (bridge side)
#   netns_hosts.sh mend NAME HOST  set it up again, once the bridge forwards
#   netns_hosts.sh lose NAME HOST PERCENT
#                                  drop about PERCENT % of the packets on
#                                  HOST's link, each direction on its own
#   netns_hosts.sh lost NAME HOST  print "DROPPED PASSED": packets dropped and
#                                  let through on HOST's link so far
#   netns_hosts.sh delay NAME HOST MS+JITTER
#                                  relay HOST's link through a VDE hub and a
#                                  wirefilter that holds every frame MS ms,
#                                  give or take JITTER, in each direction
#
# The bridge lives inside NAME-head, not in the machine's own namespace, so
# nothing outside these namespaces sees the test subnet, and sets made at the
# same time (by suites of other checkouts) each have the subnet to themselves. mpirun runs in
# NAME-head. Needs root (CAP_NET_ADMIN); lose needs nft, delay vde_switch and
# wirefilter. NAME must start with "bsort".
set -eu

usage() {
    echo "usage: $0 up NAME COUNT [OWNER] | down NAME | clean | cut NAME HOST | mend NAME HOST |" \
         "lose NAME HOST PERCENT |" \
         "lost NAME HOST | delay NAME HOST MS+JITTER" >&2
    exit 2
}
# Who owns each set, as "PID START": the pid and its start time.
OWNERS=/run/bsort-sets

# A process's start time in clock ticks since boot (field 22 of its stat,
# counted after the command name, which may hold spaces); empty once it has
# ended, zombie or gone.
started_at() {
    sed -n 's/^.*) //p' "/proc/$1/stat" 2>/dev/null | awk '$1 != "Z" {print $20}'
}

# Sets that carry no record were made without an owner (a Slurm cluster's,
# whose own script cleans up after it) or by an older checkout of these
# tests, which cleans up by its own rule: they are left alone.
if [ "${1:-}" = clean ]; then
    [ $# -eq 1 ] || usage
    for record in "$OWNERS"/bsort*; do
        [ -f "$record" ] || continue
        read -r pid start <"$record" || true
        if [ -z "$pid" ] || [ "$(started_at "$pid")" != "$start" ]; then
            echo "$0: taking down $(basename "$record"), abandoned by $pid" >&2
            "$0" down "$(basename "$record")"
        fi
    done
    exit 0
fi
[ $# -ge 2 ] || usage
action=$1 name=$2
case $name in bsort*) ;; *) echo "$0: namespace name must start with bsort" >&2; exit 2 ;; esac
case $name in */*|*-h[0-9]*|*-head) echo "$0: no set may be named $name" >&2; exit 2 ;; esac

SUBNET=10.213.0
# The relays are started through it, with none of the caller's descriptors.
STD_FDS_ONLY=$(cd "$(dirname "$0")/../scripts" && pwd)/std_fds_only.sh
BRIDGE=br0
head=$name-head
# The relays' sockets, logs and pid files, one directory per host.
RELAYS=/run/bsort-vde/$name
# Each host's TMPDIR, as scripts/mpi_netns_agent.sh sets it.
HOST_TMP=${BSORT_HOSTS_TMP:-/tmp/bsort-hosts}

# Fixed addresses, so that the ARP tables can be filled once and stay right
# when ports join the bridge later.
mac() { printf '02:62:73:00:00:%02x\n' "$1"; }

namespaces() {
    ip netns list | awk '{print $1}' | while read -r ns; do
        case $ns in "$head"|"$name"-h[0-9]*) echo "$ns" ;; esac
    done
}

down() {
    # A daemon cut off from mpirun lives on for minutes; deleting its
    # namespace would not end it.
    for ns in $(namespaces); do
        pids=$(ip netns pids "$ns")
        # shellcheck disable=SC2086 # one pid a word
        [ -z "$pids" ] || kill -KILL $pids 2>/dev/null || true
    done
    # Relays whose namespace is already gone, from a clean-up cut short: each
    # with its process group (the wirefilter's holds the shell and the sleep
    # that feed it).
    for pidfile in "$RELAYS"/*/*.pid; do
        [ -f "$pidfile" ] || continue
        pid=$(cat "$pidfile")
        case $(cat "/proc/$pid/comm" 2>/dev/null) in
        vde_switch|wirefilter)
            group=$(awk '{print $5}' "/proc/$pid/stat")
            kill -KILL "-$group" 2>/dev/null || kill -KILL "$pid" 2>/dev/null || true
            ;;
        esac
    done
    rm -rf "$RELAYS"
    for ns in $(namespaces); do ip netns delete "$ns"; done
    # The hosts' own temporary directories, which the launch agent makes in
    # a directory of this user's own; a symlink or another's is not followed.
    if [ -d "$HOST_TMP" ] && [ ! -L "$HOST_TMP" ] && [ "$(stat -c %u "$HOST_TMP")" = "$(id -u)" ]; then
        rm -rf "$HOST_TMP/$name"-h[0-9]*
    fi
    rm -f "$OWNERS/$name"
}

# A bridge port forwards only once the kernel has taken note of its carrier,
# up to a second after it came up; until then the bridge drops what it should
# carry.
wait_forwarding() {
    tries=0
    while bridge -n "$head" link show | grep -qv 'state forwarding'; do
        tries=$((tries + 1))
        if [ "$tries" -gt 50 ]; then
            echo "$0: bridge ports of $name not forwarding:" >&2
            bridge -n "$head" link show >&2
            exit 1
        fi
        sleep 0.1
    done
}

# host_index HOST: the number of one of this set's hosts.
host_index() {
    case $1 in "$name"-h[0-9]*) ;; *) echo "$0: no host $1 in $name" >&2; exit 2 ;; esac
    i=${1#"$name"-h}
    namespaces | grep -qx "$1" || { echo "$0: no host $1 in $name" >&2; exit 2; }
    echo "$i"
}

# Loss is dropped where a packet comes off the wire (the ingress of each end
# of the link) so that the sender's TCP does not hear of it, as on a real bad
# link; a drop on the way out would be reported back to the sender at once.
lose() {
    i=$1 percent=$2
    for end in "$name-h$i eth0" "$head veth$i"; do
        # shellcheck disable=SC2086 # a namespace and its device
        set -- $end
        ip netns exec "$1" nft delete table netdev "loss_h$i" 2>/dev/null || true
        ip netns exec "$1" nft -f - <<EOF
table netdev loss_h$i {
    chain in {
        type filter hook ingress device "$2" priority 0;
        numgen random mod 100 < $percent counter drop
        counter
    }
}
EOF
    done
}

lost() {
    i=$1
    for ns in "$name-h$i" "$head"; do
        ip netns exec "$ns" nft list table netdev "loss_h$i"
    done | awk '/counter packets/ {
        for (f = 1; f < NF; f++) if ($f == "packets") n = $(f + 1)
        if ($NF == "drop") dropped += n; else passed += n
    } END { printf "%d %d\n", dropped, passed }'
}

# The relays stand for a network's own hardware, which no host's work slows
# down. At the ranks' priority, on two cores whose ranks spin in MPI's waits,
# they were starved: round trips of 12 s and two pings in three lost, until
# Open MPI's keepalive gave the host up. Real-time, or failing that the
# highest nice, they run as soon as a frame is due; they only wait on poll,
# so they cannot take a core.
relay_priority() {
    if chrt -f 1 true 2>/dev/null; then
        echo "chrt -f 1"
    elif nice -n -20 true 2>/dev/null; then
        echo "nice -n -20"
    fi
}

# Host i's veth leaves the network's bridge for a bridge of its own with tap
# A; a VDE hub on A and a wirefilter between the hub and tap B, which is on
# the network's bridge, carry every frame across, late.
delay() {
    i=$1 hold=$2
    priority=$(relay_priority)
    dir=$RELAYS/h$i
    [ ! -e "$dir" ] || { echo "$0: host $i is already relayed" >&2; exit 2; }
    mkdir -p "$dir"
    ip -n "$head" link add "brd$i" type bridge
    ip -n "$head" link set "brd$i" up
    ip -n "$head" tuntap add dev "tapa$i" mode tap
    ip -n "$head" tuntap add dev "tapb$i" mode tap
    ip -n "$head" link set "veth$i" nomaster
    ip -n "$head" link set "veth$i" master "brd$i"
    ip -n "$head" link set "tapa$i" master "brd$i" up
    ip -n "$head" link set "tapb$i" master "$BRIDGE" up
    # shellcheck disable=SC2086 # a command and its options, a word each
    ip netns exec "$head" $priority "$STD_FDS_ONLY" vde_switch --daemon --hub --tap "tapa$i" --sock "$dir/hub" \
        --pidfile "$dir/hub.pid" </dev/null >"$dir/hub.log" 2>&1
    # wirefilter ends at the end of its standard input, which is its console.
    # shellcheck disable=SC2086 # a command and its options, a word each
    ip netns exec "$head" $priority setsid -f "$STD_FDS_ONLY" sh -c \
        "sleep infinity | exec wirefilter -v '$dir/hub:tap://tapb$i' -d '$hold' --pidfile '$dir/wirefilter.pid'" \
        </dev/null >"$dir/wirefilter.log" 2>&1
    tries=0
    until [ -s "$dir/wirefilter.pid" ] && kill -0 "$(cat "$dir/wirefilter.pid")" 2>/dev/null; do
        tries=$((tries + 1))
        if [ "$tries" -gt 50 ]; then
            echo "$0: the wirefilter for host $i did not start:" >&2
            cat "$dir/hub.log" "$dir/wirefilter.log" >&2
            exit 1
        fi
        sleep 0.1
    done
    wait_forwarding
}

case $action in
up)
    { [ $# -ge 3 ] && [ $# -le 4 ]; } || usage
    count=$3
    [ ! -e "/run/netns/$head" ] || { echo "$0: a set $name exists already" >&2; exit 1; }
    # A half-made set is worse than none, also when the set-up is interrupted.
    trap 'down' EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM
    trap 'exit 129' HUP
    if [ $# -eq 4 ]; then
        start=$(started_at "$4")
        [ -n "$start" ] || { echo "$0: no process $4 to own $name" >&2; exit 1; }
        mkdir -p "$OWNERS"
        echo "$4 $start" >"$OWNERS/$name"
    fi
    ip netns add "$head"
    ip -n "$head" link set lo up
    ip -n "$head" link add "$BRIDGE" address "$(mac 1)" type bridge
    ip -n "$head" addr add "$SUBNET.1/24" dev "$BRIDGE"
    ip -n "$head" link set "$BRIDGE" up
    i=1
    while [ "$i" -le "$count" ]; do
        host=$name-h$i
        ip netns add "$host"
        ip -n "$host" link set lo up
        # Made inside the host, then the far end moved into the head.
        ip -n "$host" link add eth0 address "$(mac $((10 + i)))" type veth peer name "veth$i"
        ip -n "$host" link set "veth$i" netns "$head"
        ip -n "$host" addr add "$SUBNET.$((10 + i))/24" dev eth0
        ip -n "$host" link set eth0 up
        ip -n "$head" link set "veth$i" master "$BRIDGE"
        # One frame per packet, as on a wire: a dropped packet is then one
        # segment, not a burst of 45 that TCP sent as one.
        ip -n "$host" link set eth0 gso_max_segs 1
        ip -n "$head" link set "veth$i" gso_max_segs 1
        ip -n "$head" link set "veth$i" up
        i=$((i + 1))
    done
    # No ARP on the wire: with many hosts, or a lossy or slow link, address
    # resolution would add its own stalls and retries.
    neighbours() {
        n=0
        while [ "$n" -le "$count" ]; do
            [ "$n" -eq "$1" ] || echo "neigh replace $SUBNET.$((n == 0 ? 1 : 10 + n))" \
                "lladdr $(mac $((n == 0 ? 1 : 10 + n))) dev $2 nud permanent"
            n=$((n + 1))
        done
    }
    neighbours 0 "$BRIDGE" | ip -n "$head" -batch -
    i=1
    while [ "$i" -le "$count" ]; do
        neighbours "$i" eth0 | ip -n "$name-h$i" -batch -
        i=$((i + 1))
    done
    wait_forwarding
    trap - EXIT INT TERM HUP
    ;;
down)
    down
    ;;
cut)
    [ $# -eq 3 ] || usage
    i=$(host_index "$3")
    ip -n "$head" link set "veth$i" down
    ;;
mend)
    [ $# -eq 3 ] || usage
    i=$(host_index "$3")
    ip -n "$head" link set "veth$i" up
    wait_forwarding
    ;;
lose)
    [ $# -eq 4 ] || usage
    i=$(host_index "$3")
    case $4 in ''|*[!0-9]*) usage ;; esac
    lose "$i" "$4"
    ;;
lost)
    [ $# -eq 3 ] || usage
    lost "$(host_index "$3")"
    ;;
delay)
    [ $# -eq 4 ] || usage
    i=$(host_index "$3")
    delay "$i" "$4"
    ;;
*)
    usage
    ;;
esac
