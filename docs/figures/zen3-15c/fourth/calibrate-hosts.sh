#!/bin/bash
# The namespace hosts under Open MPI, shapes 4 x 2 and 2 x 4.
cd "$(dirname "$0")/../../../.."
f=${HERE:-docs/figures/zen3-15c/fourth} name=${NAME:-zen3-15c-4}
echo "hold 2 from $(date -u +%T) UTC, load average $(cut -d' ' -f1-3 /proc/loadavg)"
ns="--mca plm_rsh_agent $PWD/scripts/mpi_netns_agent.sh --mca plm_rsh_no_tree_spawn 1
  --mca btl tcp,self --mca btl_tcp_if_include 10.213.0.0/24 --mca oob_tcp_if_include 10.213.0.0/24
  --mca oob_tcp_keepalive_time 3 --mca oob_tcp_keepalive_intvl 1 --mca oob_tcp_keepalive_probes 10
  --mca rtc ^hwloc --mca orte_startup_timeout 30 --mca orte_leave_session_attached 1"
BUILD_DIR=$PWD/build-calib python3 bench/calibrate.py $name --hosts docs/figures/zen3-15c/fourth/hosts4 --shapes 4x2,2x4 \
    --skip rates,shares --wrap "ip netns exec bsortc4-head" --processors-dir $f --platforms-dir $f \
    -- $ns > $f/calibrate-openmpi-hosts.out 2> $f/calibrate-openmpi-hosts.log
echo "hosts rc=$? $(date -u +%T)"
