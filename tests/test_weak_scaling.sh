#!/bin/bash
# The weak-scaling study (bench/scaling_study.py --weak N0) at its smallest:
# P = 1 and 2 with 500 values a rank, so jobs of 500 and 1,000 values, each
# built in a tree of its own beside --build-dir and kept for the next study.
# - measured: one run a P and one with the phase layer, started as the
#   timed runs (its output on the same way to the checker); every output checked
#   with --values P x N0; the table, CSV and plot hold each row with its
#   size, efficiency wall(1) / wall(P) and rank 0's phases; a second study
#   configures nothing; options it cannot go with, and a job of more values
#   than an int counts, are refused before anything runs;
# - simulated (--simulate): each size's SMPI build, its output checked; the
#   prediction is the simulated time, start-up, finalize and the forwarding
#   of the launch costs scaled to the report's size; a measured study's CSV
#   sets the error beside it; with --shared-malloc, a data set of more than
#   its 4 MiB block comes out exact.
# usage: test_weak_scaling.sh measured STUDY CHECKER MPIRUN
#        test_weak_scaling.sh simulated STUDY CHECKER
set -u
mode=$1 study=$2 checker=$3 mpirun=${4:-}
root=$(cd "$(dirname "$study")/.." && pwd)
tools=(python3 gnuplot cmake)
[ "$mode" = simulated ] && tools+=(smpicxx smpirun)
for tool in "${tools[@]}"; do
    if ! command -v "$tool" > /dev/null; then
        echo "SKIP: $tool is not installed (scripts/setup.sh installs it)"
        exit 77
    fi
done
dir=$(mktemp -d "${TMPDIR:-/tmp}/weak_scaling_test.XXXXXX")
trap 'rm -rf "$dir"' EXIT
failed=0
fail() { echo "FAIL: $*"; failed=1; }

# column CSV NAME: the column's values, one a row, in order.
column() {
    python3 -c 'import csv,sys; print(" ".join(r[sys.argv[2]] for r in csv.DictReader(open(sys.argv[1]))))' "$1" "$2"
}
csv=$dir/out/scaling.csv
if [ "$mode" = measured ]; then
    # The launcher under the name of its real file (which says its MPI),
    # logging each job's words, so that the phase run can be held to the
    # timed runs' way of starting a job.
    real=$(readlink -f "$(command -v "$mpirun")")
    mkdir "$dir/bin"
    logged=$dir/bin/$(basename "$real")
    printf '#!/bin/sh\nprintf "%%s\\n" "$*" >> %q\nexec %q "$@"\n' "$dir/jobs" "$real" > "$logged"
    chmod +x "$logged"
    run() { python3 "$study" --weak 500 -p 1,2 -r 1 --mpirun "$logged" --build-dir "$dir/build" "$@"; }
    run -o "$dir/out" > "$dir/table" 2> "$dir/progress" ||
        { tail -20 "$dir/progress"; fail "the study failed"; exit 1; }
    # A phase run is a timed run's job with the phase layer preloaded, its
    # output on the same way to the checker: under run.sh's settings the
    # ranks' own pipe; through the launcher's forwarding instead, the
    # report's phase would time a forwarding the timed runs do not have.
    python3 - "$dir/jobs" <<'PY' || fail "a phase run is not started as the timed runs"
import re, sys
jobs = [re.sub(r"/proc/[0-9]+/fd/[0-9]+", "/proc/PID/fd/N", line.rstrip("\n"))
        for line in open(sys.argv[1])]
preload = re.compile(r" (-x LD_PRELOAD=\S+|-genv LD_PRELOAD \S+)")
phased = [job for job in jobs if preload.search(job)]
timed = set(job for job in jobs if not preload.search(job))
assert len(phased) == 2, jobs
for job in phased:
    assert preload.sub("", job) in timed, (job, timed)
PY
    for size in "1 500" "2 1000"; do
        read -r p v <<< "$size"
        set -- "$p" "$v"
        grep -q "P=$1, $2 values, rep 1/1: wall .*; ok: $1 ranks, $2 values, total" "$dir/progress" ||
            fail "P = $1: no run of $2 values checked as such"
        grep -q "^BUCKET_SORT_VALUE_COUNT:STRING=$2$" "$dir/build-values-$2/CMakeCache.txt" ||
            fail "P = $1: no tree of $2 values"
        grep -q "P=$1 phases: gathered [0-9.]* s, reported [0-9.]* s, sent [0-9.]* s, sorted" \
            "$dir/progress" || fail "P = $1: no phases"
    done
    grep -Eq '^ +1 +500 +1 +[0-9.]+ +1\.000 +0\.0000 ' "$dir/table" ||
        fail "no table row for P = 1 with efficiency 1 and no sends"
    grep -Eq '^ +2 +1000 +1 +[0-9.]+ +[0-9.]+ +[0-9.]+ ' "$dir/table" || fail "no table row for P = 2"
    [ "$(column "$csv" values)" = "500 1000" ] || fail "scaling.csv sizes: $(column "$csv" values)"
    python3 - "$csv" <<'PY' || fail "scaling.csv: efficiency or phases wrong"
import csv, sys
one, two = csv.DictReader(open(sys.argv[1]))
wall = [float(r["median_wall_seconds"]) for r in (one, two)]
assert abs(float(two["efficiency"]) - wall[0] / wall[1]) < 1e-3, (two["efficiency"], wall)
# The phase layer's 4 decimals: P = 2's sends of 1,000 values may show as 0.
assert float(one["sent_seconds"]) == 0, one
assert all(r[k] for r in (one, two) for k in ("sent_seconds", "sorted_seconds",
                                              "gathered_seconds", "reported_seconds")), (one, two)
PY
    png=$dir/out/scaling.png
    { [ -s "$png" ] && [ "$(head -c 4 "$png" | tail -c 3)" = PNG ]; } || fail "no PNG at $png"
    # The trees are kept: the second study configures none.
    run -o "$dir/again" > /dev/null 2> "$dir/again_progress" || fail "the second study failed"
    ! grep -q "configuring" "$dir/again_progress" || fail "the second study configured again"
    while IFS='|' read -r options said; do
        # shellcheck disable=SC2086
        python3 "$study" $options -p 1,2 --mpirun "$mpirun" --build-dir "$dir/refused" \
            -o "$dir/refused_out" > /dev/null 2> "$dir/refused_err"
        status=$?
        { [ $status -eq 2 ] && grep -qF -- "$said" "$dir/refused_err"; } ||
            fail "$options: status $status, $(tail -1 "$dir/refused_err")"
    done <<'CASES'
--weak 500 --values 1000|no --values
--weak 500 --run-sh|scripts/run.sh runs only the program of 1,000,000 values
--weak 1073741824|P = 2 makes 2147483648 values, more than an int counts
--weak 0|--weak wants N0
CASES
    { [ ! -e "$dir/refused-values-500" ] && [ ! -e "$dir/refused_out" ]; } ||
        fail "a refused study built or wrote something"
else
    printf 'processes,median_wall_seconds\n1,0.5\n2,0.25\n' > "$dir/measured.csv"
    SMPI_BUILD_DIR=$dir/smpi python3 "$study" --weak 500 -p 1,2 --simulate one-machine \
        --processor epyc-f23 --checker "$checker" --measured "$dir/measured.csv" -o "$dir/out" \
        > "$dir/table" 2> "$dir/progress" || { tail -20 "$dir/progress"; fail "the study failed"; exit 1; }
    for size in "1 500" "2 1000"; do
        read -r p v <<< "$size"
        set -- "$p" "$v"
        grep -q "P=$1, $2 values, rep 1/1: simulated .*; ok: $1 ranks, $2 values, total" \
            "$dir/progress" || fail "P = $1: no simulated run of $2 values checked as such"
        grep -q "^BUCKET_SORT_VALUE_COUNT:STRING=$2$" "$dir/smpi-values-$2/CMakeCache.txt" ||
            fail "P = $1: no SMPI tree of $2 values"
    done
    python3 - "$csv" "$root/platforms/launch_costs.csv" <<'PY' || fail "scaling.csv: the prediction is not its parts"
import csv, sys
rows = list(csv.DictReader(open(sys.argv[1])))
costs = {int(r["processes"]): r for r in csv.DictReader(
    line for line in open(sys.argv[2]) if not line.startswith("#")) if r["launcher"] == "one-machine"}
measured = {1: 0.5, 2: 0.25}
for row in rows:
    p, values = int(row["processes"]), int(row["values"])
    assert values == 500 * p, row
    forwarding = float(costs[p]["forwarding_seconds"]) * values / 1e6
    assert abs(float(row["forwarding_seconds"]) - forwarding) < 1e-6, (row, forwarding)
    parts = sum(float(row[k]) for k in ("simulated_seconds", "startup_seconds",
                                         "finalize_seconds", "forwarding_seconds"))
    assert abs(parts - float(row["median_wall_seconds"])) < 1e-5, row
    error = 100 * (float(row["median_wall_seconds"]) / measured[p] - 1)
    assert abs(float(row["error_percent"]) - error) < 0.01, (row, error)
    assert float(row["slowest_sort_seconds"]) > 0, row
assert float(rows[0]["sent_seconds"]) == 0 < float(rows[1]["sent_seconds"]), rows
wall = [float(r["median_wall_seconds"]) for r in rows]
assert abs(float(rows[1]["efficiency"]) - wall[0] / wall[1]) < 1e-3, rows
PY
    grep -q "measured s" "$dir/table" || fail "the table has no measured column"
    # Past 4 MiB of data set (1,048,576 values) the shared malloc's block
    # must hold it whole, or the data set's tail writes over its head.
    SMPI_BUILD_DIR=$dir/smpi python3 "$study" --weak 17000 -p 64 --simulate ethernet-10g \
        --shared-malloc --processor epyc-f23 --checker "$checker" -o "$dir/shared" \
        > /dev/null 2> "$dir/shared_progress" ||
        fail "--shared-malloc past 4 MiB: $(grep -m1 "scaling_study:" "$dir/shared_progress")"
    png=$dir/out/scaling.png
    { [ -s "$png" ] && [ "$(head -c 4 "$png" | tail -c 3)" = PNG ]; } || fail "no PNG at $png"
fi
[ $failed -eq 0 ] && echo "weak scaling ($mode): P = 1 and 2 at 500 values a rank, a tree a size, every output checked"
exit $failed
