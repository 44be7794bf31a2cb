#!/bin/bash
# The predictions of this validation, from the files calibrate.py wrote here:
# every job under each MPI, with the rates of processor file PROCESSOR
# (zen3-15c-3: the calibration's own; zen3-15c-3-before: the rates measured
# again right before the runs, the shares kept). Written before the runs.
# usage: predict.sh PROCESSOR   (from the tree's root)
set -eu
here=docs/figures/zen3-15c/third
processor=$1
export SMPI_BUILD_DIR=${SMPI_BUILD_DIR:-$PWD/build-smpi-c}
for mpi in openmpi mpich; do
    suffix=""
    [ "$mpi" = openmpi ] || suffix=-mpich
    common=(--processor "$here/$processor.txt" --launch-costs "$here/launch_costs.csv" --build-dir build-c)
    python3 bench/scaling_study.py --simulate "$here/one-machine-zen3-15c-3$suffix.xml" \
        "${common[@]}" -p 1,2,4,8,15 -o "$here/prediction-$processor-$mpi" > /dev/null
    # MPICH's jobs over the namespace hosts did not end (measure.sh).
    [ "$mpi" = openmpi ] || continue
    for shape in 4x2 2x4; do
        python3 bench/scaling_study.py --simulate "$here/zen3-15c-3-hosts$suffix.xml" \
            "${common[@]}" -p 8 --ranks-per-host "${shape#*x}" \
            -o "$here/prediction-$processor-$mpi-$shape" > /dev/null
    done
done
date -u +"predictions written %Y-%m-%d %H:%M:%S UTC" > "$here/prediction-$processor.time"
