#!/bin/bash
# The predictions of this validation, from the files calibrate.py wrote here:
# every job under each MPI (over the namespace hosts under Open MPI alone),
# the processor file as the calibration wrote it. Written
# after the runs, from the calibration alone (prediction.time).
# usage: predict.sh   (from the tree's root; HERE=DIR NAME=PROCESSOR for another sitting's files)
set -eu
here=${HERE:-docs/figures/zen3-15c/fifth} name=${NAME:-zen3-15c-5}
export SMPI_BUILD_DIR=${SMPI_BUILD_DIR:-$PWD/build-smpi-calib}
common=(--processor "$here/$name.txt" --launch-costs "$here/launch_costs.csv" --build-dir build-calib)
for mpi in openmpi mpich; do
    suffix=""
    [ "$mpi" = openmpi ] || suffix=-mpich
    python3 bench/scaling_study.py --simulate "$here/one-machine-$name$suffix.xml" \
        "${common[@]}" -p 1,2,4,8,15 -o "$here/prediction-$mpi" > /dev/null
done
# MPICH's jobs of more than one rank a namespace host do not end (the third
# calibration's measure.sh), so the shapes are measured under Open MPI.
for shape in 4x2 2x4; do
    python3 bench/scaling_study.py --simulate "$here/$name-hosts.xml" \
        "${common[@]}" -p 8 --ranks-per-host "${shape#*x}" -o "$here/prediction-openmpi-$shape" > /dev/null
done
date -u +"predictions written %Y-%m-%d %H:%M:%S UTC" > "$here/prediction.time"
