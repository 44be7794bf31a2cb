#!/bin/bash
# The one command under Open MPI, then MPICH's network and launch costs.
cd "$(dirname "$0")/../../../.."
f=${HERE:-docs/figures/zen3-15c/fourth} name=${NAME:-zen3-15c-4}
echo "hold 1 from $(date -u +%T) UTC, load average $(cut -d' ' -f1-3 /proc/loadavg)"
BUILD_DIR=$PWD/build-calib python3 bench/calibrate.py $name --processors-dir $f --platforms-dir $f \
    > $f/calibrate-openmpi.out 2> $f/calibrate-openmpi.log
echo "openmpi rc=$? $(date -u +%T)"
echo "load average $(cut -d' ' -f1-3 /proc/loadavg)"
BUCKET_SORT_MPI=mpich BUILD_DIR=$PWD/build-mpich-calib python3 bench/calibrate.py $name --skip rates,shares \
    --processors-dir $f --platforms-dir $f > $f/calibrate-mpich.out 2> $f/calibrate-mpich.log
echo "mpich rc=$? $(date -u +%T)"
