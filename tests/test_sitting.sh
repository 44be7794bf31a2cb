#!/bin/bash
# bench/sitting.py's steps for real, at the smallest sitting: one job (P = 2
# on this machine, under this tree's MPI), one round, the calibration at
# 1,000 values with two sharers and one round of launch costs. `run` makes
# the whole sitting (the calibration with a round of the runs between, the
# prediction, the table); `measure 2 3` adds two rounds to runs.csv,
# `predict` predicts again and `table` sets the three runs beside it;
# `calibrate` alone writes the processor, the platform and its launch costs.
# usage: test_sitting.sh SITTING BUILD_DIR SMPI_BUILD_DIR MPI
set -u
sitting=$1 build=$2 smpi=$3 mpi=$4
dir=$(mktemp -d "${TMPDIR:-/tmp}/sitting_test.XXXXXX")
trap 'rm -rf "$dir"' EXIT
failed=0
fail() { echo "FAIL: $*"; failed=1; }
case "$mpi" in mpich) name=MPICH suffix=-mpich ;; *) name="Open MPI" suffix= ;; esac

common=(--name tiny --jobs 2 --mpis "$mpi" -r 1 --build-dir "$build" --mpich-build-dir "$build"
        --smpi-build-dir "$smpi")
# calibrate.py's options: the tiny calibration, on a machine that the suite keeps busy.
tiny=(-- -n 1 --sizes 1000 --share-sizes 1000 --sharers '1,2' -p '1,2' --no-run-sh --max-busy 100)
step() { # DIR STEP...: the step, its output in DIR/STEP.out and .err
    local where=$1
    shift
    python3 "$sitting" --dir "$where" "${common[@]}" "$@" "${tiny[@]}" > "$where.$1.out" 2> "$where.$1.err" ||
        { fail "$*: status $?: $(tail -3 "$where.$1.err")"; return 1; }
}
# "| MPI, P = 2 | predicted | median (min-max) | error | RUNS | rate |"
row="^\\| $name, P = 2 \\| [0-9.]+ \\| [0-9.]+ \\([0-9.]+-[0-9.]+\\) \\| [-+][0-9.]+% \\|"
rate=" [0-9.]+ \\|$"

mkdir "$dir/s"
if step "$dir/s" run; then
    grep -Eq "$row 1 \\|$rate" "$dir/s/table.md" || fail "run: table.md: $(cat "$dir/s/table.md")"
    grep -Eq "$row 1 \\|$rate" "$dir/s.run.out" || fail "run: the table not printed: $(cat "$dir/s.run.out")"
    [ -s "$dir/s/prediction-$mpi/scaling.csv" ] || fail "run: no prediction in prediction-$mpi/"
fi
step "$dir/s" measure 2 3
python3 - "$dir/s/runs.csv" "$mpi" > "$dir/runs.check" 2>&1 <<'PY' || fail "measure: $(cat "$dir/runs.check")"
import csv, sys
rows = list(csv.DictReader(open(sys.argv[1])))
assert [(r["mpi"], r["job"], r["round"]) for r in rows] == [(sys.argv[2], "2", str(n)) for n in (1, 2, 3)], rows
assert all(0 < float(r["wall_seconds"]) and 0 < float(r["total_sort_seconds"]) for r in rows), rows
PY
rm -f "$dir/s/prediction-$mpi/scaling.csv"
step "$dir/s" predict && { [ -s "$dir/s/prediction-$mpi/scaling.csv" ] || fail "predict: no prediction"; }
step "$dir/s" table && { grep -Eq "$row 3 \\|$rate" "$dir/s.table.out" || fail "table: $(cat "$dir/s.table.out")"; }

mkdir "$dir/c"
if step "$dir/c" calibrate; then
    for file in tiny.txt "one-machine-tiny$suffix.xml" "one-machine-tiny$suffix.launch_costs.csv"; do
        [ -s "$dir/c/$file" ] || fail "calibrate: no $file: $(ls "$dir/c")"
    done
fi

if [ $failed -ne 0 ]; then
    for log in "$dir"/*/calibrate-*.log; do echo "--- $log"; tail -5 "$log"; done
    exit 1
fi
echo "sitting: run, measure, predict, table and calibrate, each for real on one job of P = 2"
