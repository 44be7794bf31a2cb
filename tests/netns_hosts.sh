#!/bin/sh
# Several "hosts" on one machine: network namespaces joined by a bridge.
#
#   netns_hosts.sh up NAME COUNT   make NAME-head, holding the bridge at
#                                  10.213.0.1/24, and hosts NAME-h1..NAME-hCOUNT
#                                  at 10.213.0.11, .12, ..., each on a veth
#                                  into the bridge, loopback up everywhere
#   netns_hosts.sh down NAME       kill whatever still runs in the namespaces
#                                  of NAME, then delete them (and with them
#                                  their veths and the bridge)
#   netns_hosts.sh cut NAME HOST   set HOST's link down (bridge side)
#
# The bridge lives inside NAME-head, not in the machine's own namespace, so
# nothing outside these namespaces sees the test subnet. mpirun runs in
# NAME-head. Needs root (CAP_NET_ADMIN). NAME must start with "bsort".
set -eu

usage() { echo "usage: $0 up NAME COUNT | down NAME | cut NAME HOST" >&2; exit 2; }
[ $# -ge 2 ] || usage
action=$1 name=$2
case $name in bsort*) ;; *) echo "$0: namespace name must start with bsort" >&2; exit 2 ;; esac

SUBNET=10.213.0
BRIDGE=br0

namespaces() {
    ip netns list | awk '{print $1}' | while read -r ns; do
        case $ns in "$name"-head|"$name"-h[0-9]*) echo "$ns" ;; esac
    done
}

down() {
    # A daemon cut off from mpirun lives on for minutes; deleting its
    # namespace would not end it.
    for ns in $(namespaces); do
        pids=$(ip netns pids "$ns")
        [ -z "$pids" ] || kill -KILL $pids 2>/dev/null || true
    done
    for ns in $(namespaces); do ip netns delete "$ns"; done
}

case $action in
up)
    [ $# -eq 3 ] || usage
    count=$3
    # A half-made set is worse than none.
    trap 'down' EXIT
    head=$name-head
    ip netns add "$head"
    ip -n "$head" link set lo up
    ip -n "$head" link add "$BRIDGE" type bridge
    ip -n "$head" addr add "$SUBNET.1/24" dev "$BRIDGE"
    ip -n "$head" link set "$BRIDGE" up
    i=1
    while [ "$i" -le "$count" ]; do
        host=$name-h$i
        ip netns add "$host"
        ip -n "$host" link set lo up
        # Made inside the host, then the far end moved into the head.
        ip -n "$host" link add eth0 type veth peer name "veth$i"
        ip -n "$host" link set "veth$i" netns "$head"
        ip -n "$host" addr add "$SUBNET.$((10 + i))/24" dev eth0
        ip -n "$host" link set eth0 up
        ip -n "$head" link set "veth$i" master "$BRIDGE"
        ip -n "$head" link set "veth$i" up
        i=$((i + 1))
    done
    trap - EXIT
    ;;
down)
    down
    ;;
cut)
    [ $# -eq 3 ] || usage
    case $3 in "$name"-h[0-9]*) ;; *) echo "$0: no host $3 in $name" >&2; exit 2 ;; esac
    ip -n "$name-head" link set "veth${3#"$name"-h}" down
    ;;
*)
    usage
    ;;
esac
