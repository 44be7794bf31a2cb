#!/bin/bash
# The whole-run benchmark, one round at P = 2 on the built tree: a row for
# every command with its times, the settings that run.sh picks named, and
# the phases of the phase-timing layer, each beside its floor.
# usage: test_whole_run.sh SCRIPT BUILD_DIR [MPI]  (MPI: openmpi, the default, or mpich)
set -u
script=$1 build=$2 mpi=${3:-openmpi}

out=$(python3 "$script" -p 2 -n 1 --phase-runs 1 --build-dir "$build" --mpi "$mpi" 2>&1)
status=$?
failed=0
fail() { echo "FAIL: $*"; failed=1; }
[ $status -eq 0 ] || fail "whole_run.py exited with status $status"

number='-?[0-9]+\.[0-9]{3}'
if [ "$mpi" = mpich ]; then
    launcher="mpiexec.mpich -n 2"
else
    launcher="mpirun -np 2"
    # Open MPI's own settings.
    printf '%s\n' "$out" | grep -q "run.sh's settings here: .*OMPI_MCA_pml=ob1" ||
        fail "the settings run.sh picks are not named"
fi
commands=("empty program, $launcher" "empty program, run.sh's settings"
          "bucket_sort, $launcher" "bucket_sort, run.sh's settings" "scripts/run.sh 2")
printf '%s\n' "$out" | grep -Eq "^run.sh's own work \(.*\): [+-][0-9]+\.[0-9]{3} s over the same launch" ||
    fail "no line for run.sh's own work"
for command in "${commands[@]}"; do
    printf '%s\n' "$out" | grep -Eq "^$command +$number +$number-$number +[+-][0-9]+\.[0-9]{3}$" ||
        fail "no row for: $command"
done
printf '%s\n' "$out" | grep -Eq "^empty program, $launcher .* \+0\.000$" ||
    fail "the floor is not the base of 'over floor'"
four='[0-9]+\.[0-9]{4}'
printf '%s\n' "$out" | grep -Eq "^final report written +$four +$four$" ||
    fail "no phase row for: final report written"
# Each phase that has a floor: its figures, the floor's and what the floor is.
floors=("start-up to MPI_Init's return|the empty program's, the same launch"
        "data set made|1,000,000 rand\(\) calls"
        "data set sent to every rank|1 copy of 4 MB from another CPU's memory"
        "bucket taken out and sorted|the [a-z0-9_]+ kernel sorting the largest bucket \([0-9,]+ values\) alone")
for entry in "${floors[@]}"; do
    phase=${entry%%|*} what=${entry#*|}
    printf '%s\n' "$out" | grep -Eq "^$phase +$four +$four +$four +$what" ||
        fail "no phase row with its floor for: $phase"
done
printf '%s\n' "$out" | grep -Eq "^MPI_Finalize +$four +$four +the empty program's" ||
    fail "no row for MPI_Finalize with the empty program's beside it"
printf '%s\n' "$out" | grep -Eq "^Writing 4 MB of fresh memory for the first time takes $four s" ||
    fail "no line for the first write of fresh memory"

if [ $failed -ne 0 ]; then
    printf '%s\n' "--- output" "$out"
    exit 1
fi
echo "whole_run.py: every command and phase at P = 2"
