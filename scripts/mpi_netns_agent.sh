#!/bin/sh
# Open MPI launch agent (--mca plm_rsh_agent) for "hosts" that are network
# namespaces on this machine: called like ssh, as AGENT [OPTIONS] HOST
# COMMAND..., it runs COMMAND in the namespace named HOST instead of over the
# network. Only namespaces whose name starts with "bsort" are accepted.
set -eu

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
# The remote command arrives as ssh would hand it to the remote shell.
exec ip netns exec "$host" /bin/sh -c "$*"
