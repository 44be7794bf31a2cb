#!/bin/bash
# The batch script's count of its job's output, without Slurm: an srun of
# this test's own prints a fixture, and the script judges it as it would a
# job's. Tasks that ran as jobs of their own write at once, so a report or a
# summary line may start inside another's line; each is counted wherever it
# stands, and only one job's output of SLURM_NTASKS ranks passes.
# usage: test_sbatch_count.sh BATCH_SCRIPT
set -u
script=$1
dir=$(mktemp -d "${TMPDIR:-/tmp}/sbatch_count_test.XXXXXX")
trap 'rm -rf "$dir"' EXIT
failed=0
fail() { echo "FAIL: $*"; failed=1; }

mkdir "$dir/bin"
printf '#!/bin/sh\nexec cat "%s"\n' "$dir/fixture" > "$dir/bin/srun"
chmod +x "$dir/bin/srun"
# Stands in for the program, which only the fake srun would start.
printf '#!/bin/sh\n' > "$dir/program"
chmod +x "$dir/program"

# One rank's share of a report: its summary line, and as rank 0 of a job,
# the report of its values (a few here).
whole='RANK 0 {0-10000}[3 numbers]\nBefore sort: \n7 3 5\nAfter sort: \n3 5 7\nTotal time spent in seconds is 0.000001\n'
one_job='RANK 1 {3333-6666}[1 numbers]\nRANK 0 {0-3333}[1 numbers]\nRANK 2 {6666-10000}[1 numbers]\nBefore sort: \n7 3 5\nAfter sort: \n3 5 7\nTotal time spent in seconds is 0.000001\n'
# Three jobs of one rank each, two of whose reports begin inside a line.
interleaved='RANK 0 {0-10000}[3 numbers]\nRANK 0 {0-10000}[3 numbers]\nRANK 0 {0-10000}[3 numbers]\nBefore sort: \n7 3Before sort: \n7 3 5\nAfter sort: \n3 5 7\nTotal time spent in seconds is 0.000001\n 5\nAfter sort: \n3 5 7\nTotal time spent in seconds is 0.000001\n7 3 5Before sort: \n7 3 5\nAfter sort: \n3 5 7\nTotal time spent in seconds is 0.000001\n\nAfter sort: \n3 5 7\nTotal time spent in seconds is 0.000001\n'
# Summary lines run together, as well as reports.
run_together='RANK 0 {0-10000}[3 numbers]RANK 0 {0-10000}[3 numbers]\n12 RANK 0 {0-10000}[3 numbers]\nBefore sort: Before sort: \n7 3 5\nBefore sort: \n'

while IFS='|' read -r what ranks fixture status line; do
    printf '%b' "$fixture" > "$dir/fixture"
    (cd "$dir" && PATH="$dir/bin:$PATH" SLURM_NTASKS=$ranks BUCKET_SORT="$dir/program" \
        BUCKET_SORT_PMI=pmix bash "$script" > "$dir/out" 2> "$dir/err")
    got=$?
    [ $got -eq "$status" ] || fail "$what: status $got, not $status: $(cat "$dir/err")"
    cmp -s "$dir/fixture" "$dir/out" || fail "$what: the output did not reach the .out file as it was"
    if [ -z "$line" ]; then
        [ ! -s "$dir/err" ] || fail "$what: said $(cat "$dir/err")"
    else
        expected="bucket_sort.sbatch: the $ranks tasks did not run as one job of $ranks ranks ($line): srun --mpi=pmix does not suit the MPI the program is built on (not known); the output is not the report of one job"
        [ "$(cat "$dir/err")" = "$expected" ] ||
            fail "$what: said '$(cat "$dir/err")', not '$expected'"
    fi
done <<CASES
one job of 3 ranks|3|$one_job|0|
one job of 1 rank|1|$whole|0|
three jobs of 1 rank, two reports inside a line|3|$interleaved|3|3 reports; summary lines of ranks 0 0 0
summary lines and reports run together|3|$run_together|3|3 reports; summary lines of ranks 0 0 0
a job of 3 ranks where 2 were asked|2|$one_job|3|1 reports; summary lines of ranks 1 0 2
CASES

[ $failed -eq 0 ] || exit 1
echo "batch script: one job's output passes; reports and summary lines inside a line are counted"
