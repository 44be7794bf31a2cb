#!/bin/bash
# The whole-run benchmark, one round at P = 2 on the built tree: a row for
# every command with its times, the settings that run.sh picks named, and
# every phase of the phase-timing layer.
# usage: test_whole_run.sh SCRIPT BUILD_DIR
set -u
script=$1 build=$2

out=$(python3 "$script" -p 2 -n 1 --phase-runs 1 --build-dir "$build" 2>&1)
status=$?
failed=0
fail() { echo "FAIL: $*"; failed=1; }
[ $status -eq 0 ] || fail "whole_run.py exited with status $status"

number='-?[0-9]+\.[0-9]{3}'
for command in "empty program, mpirun -np 2" "empty program, run.sh's settings" \
               "bucket_sort, mpirun -np 2" "bucket_sort, run.sh's settings" \
               "scripts/run.sh 2" "run.sh's own work \\(mpirun stand-in\\)"; do
    printf '%s\n' "$out" | grep -Eq "^$command +$number +$number-$number +[+-][0-9]+\.[0-9]{3}$" ||
        fail "no row for: $command"
done
printf '%s\n' "$out" | grep -Eq "^empty program, mpirun -np 2 .* \+0\.000$" ||
    fail "the floor is not the base of 'over floor'"
printf '%s\n' "$out" | grep -q "run.sh's settings here: .*OMPI_MCA_pml=ob1" ||
    fail "the settings run.sh picks are not named"
for phase in "start-up to MPI_Init's return" "data set sent to every rank" "final report written"; do
    printf '%s\n' "$out" | grep -Eq "^$phase +[0-9]+\.[0-9]{4} +[0-9]+\.[0-9]{4}$" ||
        fail "no phase row for: $phase"
done

if [ $failed -ne 0 ]; then
    printf '%s\n' "--- output" "$out"
    exit 1
fi
echo "whole_run.py: every command and phase at P = 2"
