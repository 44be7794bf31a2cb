#!/bin/bash
# The phase-timing layer, preloaded into a small job: the report stays sound
# (the layer changes nothing the program does), and rank 0 names every phase
# with a time, once.
# usage: test_phase_times.sh MPIRUN PRELOAD BINARY CHECKER VALUE_COUNT [MPI]
# MPI: openmpi (the default) or mpich, the MPI that MPIRUN belongs to.
set -u
mpirun=$1 preload=$2 binary=$3 checker=$4 values=$5 mpi=${6:-openmpi}

dir=$(mktemp -d "${TMPDIR:-/tmp}/phase_times_test.XXXXXX")
trap 'rm -rf "$dir"' EXIT
if [ "$mpi" = mpich ]; then
    options=(-n 3 -genv LD_PRELOAD "$preload")
else
    options=(-np 3 --oversubscribe -x "LD_PRELOAD=$preload")
    [ "$(id -u)" -eq 0 ] && options+=(--allow-run-as-root)
fi

"$mpirun" "${options[@]}" "$binary" > "$dir/out" 2> "$dir/err"
status=$?
failed=0
fail() { echo "FAIL: $*"; failed=1; }
[ $status -eq 0 ] || fail "the job exited with status $status"
"$checker" --values "$values" --ranks 3 "$dir/out" > "$dir/check" || fail "$(cat "$dir/check")"

grep -q '^phase_times: 3 ranks;' "$dir/err" || fail "no heading naming the 3 ranks"
for phase in "start-up to MPI_Init's return" "data set made" "data set sent to every rank" \
             "bucket taken out and sorted" "buckets gathered at the root" \
             "summary line and time reduction" "final report written"; do
    [ "$(grep -Ec "^phase_times: $phase +[0-9]+\.[0-9]{4} +[0-9]+\.[0-9]{4}$" "$dir/err")" -eq 1 ] ||
        fail "not one line with two times for: $phase"
done
[ "$(grep -Ec '^phase_times: MPI_Finalize +[0-9]+\.[0-9]{4}$' "$dir/err")" -eq 1 ] ||
    fail "not one line for MPI_Finalize"

if [ $failed -ne 0 ]; then
    echo "--- standard error"; cat "$dir/err"
    exit 1
fi
echo "phase times: a sound report, every phase named once with its times"
