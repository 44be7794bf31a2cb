#!/bin/bash
# This validation in one go, from the tree's root, as root: the calibration
# of the rates and shares in 12 rounds, each followed by one round of the
# runs to predict (measure.sh), so that both read the same minutes of this
# guest; then Open MPI's network and launch costs, MPICH's, and the namespace
# hosts' under Open MPI (4 x 2 and 2 x 4); then the predictions (the fourth
# calibration's predict.sh), which read only the calibration's files, and
# the table (its table.py).
# usage: sitting.sh   (HERE=DIR NAME=PROCESSOR ROUNDS=N for another sitting)
set -u
cd "$(dirname "$0")/../../../.."
export HERE=${HERE:-docs/figures/zen3-15c/fifth}
here=$HERE name=${NAME:-zen3-15c-5} rounds=${ROUNDS:-12}
mkdir -p "$here" && cp -n docs/figures/zen3-15c/fifth/hostfile2x4 docs/figures/zen3-15c/fifth/hostfile4x2 \
    docs/figures/zen3-15c/fifth/hosts4 "$here/" 2>/dev/null
stamp() { echo "$(date -u +%T) UTC, load average $(cut -d' ' -f1-3 /proc/loadavg): $*"; }
tests/netns_hosts.sh up bsortc5 4 $$ || exit 1
trap 'tests/netns_hosts.sh down bsortc5' EXIT
stamp "calibration with the runs between its rounds"
BUILD_DIR=$PWD/build-calib python3 bench/calibrate.py $name -r $rounds \
    --between "docs/figures/zen3-15c/fifth/measure.sh \$CALIBRATE_ROUND" --processors-dir $here \
    --platforms-dir $here \
    > $here/calibrate-openmpi.out 2> $here/calibrate-openmpi.log || { stamp "openmpi failed"; exit 1; }
stamp "MPICH's network and launch costs"
BUCKET_SORT_MPI=mpich BUILD_DIR=$PWD/build-mpich-calib python3 bench/calibrate.py $name \
    --skip rates,shares --processors-dir $here --platforms-dir $here \
    > $here/calibrate-mpich.out 2> $here/calibrate-mpich.log || { stamp "mpich failed"; exit 1; }
stamp "the namespace hosts' network and launch costs"
. docs/figures/zen3-15c/fifth/netns_options.sh
BUILD_DIR=$PWD/build-calib python3 bench/calibrate.py $name --hosts $here/hosts4 --shapes 4x2,2x4 \
    --skip rates,shares --wrap "ip netns exec bsortc5-head" --processors-dir $here \
    --platforms-dir $here -- "${netns_options[@]}" > $here/calibrate-openmpi-hosts.out \
    2> $here/calibrate-openmpi-hosts.log || { stamp "hosts failed"; exit 1; }
stamp "predictions"
HERE=$here NAME=$name docs/figures/zen3-15c/fourth/predict.sh || { stamp "predict failed"; exit 1; }
(cd $here && python3 "$OLDPWD/docs/figures/zen3-15c/fourth/table.py" > table.md)
stamp "done"
cat $here/table.md
