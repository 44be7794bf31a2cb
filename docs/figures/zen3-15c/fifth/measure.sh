#!/bin/bash
# One round of the measured side of this validation: scripts/run.sh itself,
# under Open MPI and MPICH, at P = 1, 2, 4, 8, 15, and under Open MPI on
# namespace hosts 4 x 2 and 2 x 4; which MPI goes first alternates round by
# round. One bench/scaling_study.py --run-sh run a job, its output checked;
# every run in runs/MPI-JOB-rROUND/. Each line printed, and added to
# runs.csv: MPI, job, round, wall and summed sort seconds. A run that fails
# is said on standard error and left out.
# usage: measure.sh ROUND   (from the tree's root, as root, with the namespace
# set bsortc5 of 4 hosts up: tests/netns_hosts.sh up bsortc5 4)
set -eu
here=${HERE:-docs/figures/zen3-15c/fifth}
round=$1
. docs/figures/zen3-15c/fifth/netns_options.sh

one() {  # one MPI JOB
    local mpi=$1 job=$2 build=build-calib
    [ "$mpi" = openmpi ] || build=build-mpich-calib
    local out=$here/runs/$mpi-$job-r$round
    case $job in
    *x*)
        BUCKET_SORT_MPI=$mpi python3 bench/scaling_study.py --run-sh -p $(( ${job%x*} * ${job#*x} )) \
            -r 1 --plain none --build-dir $build -o "$out" --hostfile "$here/hostfile$job" \
            --timeout 120 --wrap "ip netns exec bsortc5-head" -- "${netns_options[@]}" \
            > /dev/null 2> "$out.err" || { echo "$(date -u +%T) $mpi,$job,$round failed" >&2; return 0; } ;;
    *)
        BUCKET_SORT_MPI=$mpi python3 bench/scaling_study.py --run-sh -p "$job" -r 1 --plain none \
            --build-dir $build -o "$out" > /dev/null 2> "$out.err" ||
            { echo "$(date -u +%T) $mpi,$job,$round failed" >&2; return 0; } ;;
    esac
    local line
    line="$mpi,$job,$round,$(sed -n 2p "$out/scaling.csv" | cut -d, -f3,4)"
    echo "$(date -u +%T) $line"
    echo "$line" >> "$here/runs.csv"
}

mkdir -p "$here/runs"
[ -e "$here/runs.csv" ] || echo "mpi,job,round,wall_seconds,total_sort_seconds" > "$here/runs.csv"
if [ $((round % 2)) -eq 1 ]; then order="openmpi mpich"; else order="mpich openmpi"; fi
for job in 1 2 4 8 15 4x2 2x4; do
    for mpi in $order; do
        case $mpi:$job in mpich:*x*) continue ;; esac
        one "$mpi" "$job"
    done
done
