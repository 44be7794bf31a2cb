#!/bin/bash
# The program on a simulated cluster (SimGrid SMPI): the test-sized program at
# P = 64 on the 10 Gbit/s platform, built here by scripts/smpi_build.sh.
# - bench/scaling_study.py --simulate: the output is sound, the table and the
#   CSV hold the row with its phases, the prediction is the simulated time plus
#   the launch costs it names, the broadcast what-if sends faster, the plot is
#   written, and an output the checker rejects stops the study; its
#   simulator settings for large P simulate the run as SMPI's defaults do;
# - the cost-model build charges the simulated clock exactly the modelled
#   sort: with SMPI's replay of measured computation turned off, the program's
#   total is the sum of every rank's count x (count - 1) / 2 comparisons at the
#   rate of the EPYC guest it models, the build that times its sort for real
#   reports 0, and four ranks on one simulated host are charged the share of
#   four cores sorting side by side against four ranks on four hosts;
# - the processor is read when the job runs: a missing or wrong file, or none
#   named, ends the simulation with a status and a line saying why;
# - with --shared-malloc (every rank's data set one block of memory) the
#   output is still exact; check_output finds each of a table of faults put
#   into a simulated output; --hugepages on what is not a hugetlbfs mount
#   says how to set one up;
# - ranks per host are the study's option, and the launch costs are those of
#   the job's host count; run.sh's own work is added unless --launcher-alone;
# - while a run goes, the study says how far the ranks' starts, rank 0's
#   sends and its receives of the buckets have got, at the phase layer's interval of the host's
#   clock (BUCKET_SORT_PROGRESS_SECONDS; none in a run shorter than 10 s).
# usage: test_simulation.sh STUDY SMPI_BUILD SMPI_BUILD_DIR CHECKER VALUE_COUNT
set -u
study=$1 smpi_build=$2 smpi_dir=$3 checker=$4 values=$5
root=$(cd "$(dirname "$study")/.." && pwd)

for tool in smpicxx smpirun; do
    if ! command -v "$tool" > /dev/null; then
        echo "SKIP: $tool is not installed (SimGrid; scripts/setup.sh installs libsimgrid-dev)"
        exit 77
    fi
done
for tool in python3 gnuplot; do
    if ! command -v "$tool" > /dev/null; then
        echo "SKIP: $tool is not installed (scripts/setup.sh installs it)"
        exit 77
    fi
done

dir=$(mktemp -d "${TMPDIR:-/tmp}/simulation_test.XXXXXX")
trap 'rm -rf "$dir"' EXIT
failed=0
fail() { echo "FAIL: $*"; failed=1; }

if ! src=$(SMPI_BUILD_DIR="$smpi_dir" "$smpi_build" 2> "$dir/build"); then
    cat "$dir/build"
    echo "FAIL: scripts/smpi_build.sh failed"
    exit 1
fi
src=$(printf '%s\n' "$src" | tail -1)

python3 "$study" --simulate ethernet-10g -p 64 --processor epyc-f23 --values "$values" \
    --checker "$checker" \
    --binary "$src/bucket_sort_small_modelled_phases" --broadcast \
    --broadcast-binary "$src/bucket_sort_small_modelled_bcast" --output-dir "$dir/out" \
    > "$dir/table" 2> "$dir/progress"
status=$?
[ $status -eq 0 ] || fail "the study exited with status $status"
grep -q "P=64 rep 1/1: simulated .*; ok: 64 ranks, $values values, total" "$dir/progress" ||
    fail "no progress line with the checker's verdict for P=64"
grep -q "P=64 broadcast rep 1/1: simulated" "$dir/progress" ||
    fail "no progress line for the broadcast what-if"
# P, hosts, simulated, start-up, finalize, forwarding, predicted, speedup,
# efficiency, broadcast predicted, host s, peak MB.
grep -Eq '^ +64 +64( +[0-9.]+){5} +1\.00 +1\.000( +[0-9.]+){3}$' "$dir/table" ||
    fail "no table row for P=64 on 64 hosts"
grep -q '^Phases of the simulated run' "$dir/table" || fail "the table has no phases"
grep -q 'Launch costs held at the figures of hosts = [0-9]*, the nearest measured' "$dir/table" ||
    fail "the table does not say that the launch costs are those of fewer hosts"

# The page's command on the template of one's own cluster, as the page
# spells it from the tree's root, at its smallest P (the test-sized program).
(cd "$root" && python3 "$study" --simulate my-cluster.xml -p 16 --processor zen3 \
    --values "$values" --checker "$checker" --binary "$src/bucket_sort_small_modelled_phases" \
    --output-dir "$dir/mine") > "$dir/mine.table" 2> "$dir/mine.progress" ||
    fail "--simulate my-cluster.xml -p 16: $(tail -3 "$dir/mine.progress")"
grep -q "P=16 rep 1/1: simulated .*; ok: 16 ranks, $values values, total" "$dir/mine.progress" ||
    fail "--simulate my-cluster.xml: no sound run at P=16"

csv="$dir/out/scaling.csv"
if [ -f "$csv" ]; then
    python3 - "$csv" > "$dir/csv_check" 2>&1 <<'PY' || fail "scaling.csv: $(cat "$dir/csv_check")"
import csv, sys
rows = list(csv.DictReader(open(sys.argv[1])))
assert [r["processes"] for r in rows] == ["64"], "not one row for P=64"
r = {k: float(v) for k, v in rows[0].items() if v}
unmodelled = r["startup_seconds"] + r["finalize_seconds"] + r["forwarding_seconds"]
assert unmodelled > 0, "no launch costs added"
assert abs(r["simulated_seconds"] + unmodelled - r["median_wall_seconds"]) < 1e-5, \
    "the prediction is not the simulated time plus the launch costs"
# Rank 0's own phases follow one another on its clock; the slowest rank's
# sort may overlap rank 0's sends to the ranks after it.
phases = sum(r[k] for k in ("made_seconds", "sent_seconds", "gathered_seconds", "reported_seconds"))
assert 0 < phases <= r["simulated_seconds"], "rank 0's phases do not fit in the simulated time"
assert 0 < r["slowest_sort_seconds"] <= r["simulated_seconds"], \
    "the slowest rank's sort does not fit in the simulated time"
# 63 copies of the data set (80 kB) over rank 0's 10 Gbit/s link.
assert r["sent_seconds"] >= 63 * 80000 * 8 / 10e9, "the sends took less than the link allows"
assert r["broadcast_sent_seconds"] < r["sent_seconds"] / 2, "the broadcast sent no faster"
PY
else
    fail "no scaling.csv"
fi
png="$dir/out/scaling.png"
{ [ -s "$png" ] && [ "$(head -c 4 "$png" | tail -c 3)" = "PNG" ]; } || fail "no PNG at $png"

# How far a run has got, said at every step (an interval of 0 s), with the
# simulated clock; and not at all in a short run with the default interval.
BUCKET_SORT_PROGRESS_SECONDS=0 python3 "$study" --simulate ethernet-10g -p 64 --processor epyc-f23 \
    --values "$values" --checker "$checker" --binary "$src/bucket_sort_small_modelled_phases" \
    --output-dir "$dir/progress_run" > /dev/null 2> "$dir/progress_every" ||
    fail "progress: the study failed: $(tail -3 "$dir/progress_every")"
number='[0-9]+\.[0-9]{3} s on the simulated clock \(host [0-9]+ s\)$'
for k in 1 63; do
    grep -Eq "^\[run 1/1\] P=64 rep 1/1: rank 0's sends $k of 63, at $number" "$dir/progress_every" ||
        fail "progress: no line for rank 0's send $k of 63: $(grep -m3 "rank 0" "$dir/progress_every")"
done
grep -Eq "^\[run 1/1\] P=64 rep 1/1: ranks started and waiting for the data set: 63 of 63, at $number" \
    "$dir/progress_every" || fail "progress: no line for the ranks' starts"
grep -Eq "^\[run 1/1\] P=64 rep 1/1: rank 0's receives of the buckets 64 of 64, at $number" \
    "$dir/progress_every" || fail "progress: no line for the gathering"
grep -q "rank 0's" "$dir/progress" && fail "progress: said in a short run: $(grep -m1 "rank 0's" "$dir/progress")"

# A processor file with a rate that is no number: the study ends with the
# program's line for it, FILE:LINE: why.
printf 'processor test\nkernel any\nrate 1000 nan\n' > "$dir/nan_rate.txt"
python3 "$study" --simulate ethernet-10g -p 4 --processor "$dir/nan_rate.txt" --values "$values" \
    --checker "$checker" --binary "$src/bucket_sort_small_modelled_phases" \
    --output-dir "$dir/nan_rate" > /dev/null 2> "$dir/nan_rate.err"
status=$?
{ [ $status -eq 1 ] && [ "$(tail -1 "$dir/nan_rate.err")" = \
    "scaling_study: $dir/nan_rate.txt:3: wants 'rate VALUES COMPARISONS_PER_NS'" ]; } ||
    fail "a rate that is no number: status $status, $(tail -2 "$dir/nan_rate.err")"
[ "$(grep -vc '^\[' "$dir/nan_rate.err")" -eq 1 ] ||
    fail "a rate that is no number: more than its one line: $(cat "$dir/nan_rate.err")"

# The study's simulator settings, which large P needs (one copy of the
# program for all ranks, no detached sends; the phase layer's own gatherv),
# leave the run as SMPI's defaults simulate it: with the replay of measured
# computation off, the same simulated time and the same phases at rank 0, and
# the output exact under both.
seq 0 63 | sed 's/^/node-/' > "$dir/hosts64"
python3 "$study" --simulate ethernet-10g -p 64 --processor epyc-f23 --values "$values" \
    --checker "$checker" --binary "$src/bucket_sort_small_modelled_phases" \
    --smpi-option=--cfg=smpi/simulate-computation:no --output-dir "$dir/settings" \
    > /dev/null 2> "$dir/settings_progress" ||
    fail "the study without computation replayed: $(tail -3 "$dir/settings_progress")"
(cd "$dir" && BUCKET_SORT_PROCESSOR=epyc-f23 smpirun -np 64 \
    -platform "$root/platforms/ethernet-10g.xml" -hostfile "$dir/hosts64" \
    --cfg=smpi/simulate-computation:no --cfg=smpi/display-timing:yes \
    "$src/bucket_sort_small_modelled_phases" > "$dir/defaults.out" 2> "$dir/defaults.err") ||
    fail "SMPI's defaults: smpirun failed: $(tail -5 "$dir/defaults.err")"
"$checker" --values "$values" --ranks 64 "$dir/defaults.out" > "$dir/defaults.check" ||
    fail "SMPI's defaults: the output is not sound: $(cat "$dir/defaults.check")"
python3 - "$dir/settings/scaling.csv" "$dir/defaults.err" > "$dir/settings_check" 2>&1 <<'PY' ||
import csv, re, sys
study = next(csv.DictReader(open(sys.argv[1])))
text = open(sys.argv[2]).read()
defaults = {k: float(v) for k, v in re.findall(r"^simulated_phases: (\w+) ([0-9.]+)$", text, re.M)}
simulated = float(re.search(r"Simulated time: ([0-9.]+) seconds", text).group(1))
# Only the buckets' sort charge differs, each run making its own data set.
assert abs(float(study["simulated_seconds"]) - simulated) < 2e-5, \
    "simulated %s s with the study's settings, %.6f s with SMPI's defaults" % (
        study["simulated_seconds"], simulated)
for phase in ("sent", "gathered"):
    assert abs(float(study[phase + "_seconds"]) - defaults[phase]) < 2e-5, \
        "phase %s: %s s with the study's settings, %.6f s with SMPI's defaults" % (
            phase, study[phase + "_seconds"], defaults[phase])
PY
    fail "$(cat "$dir/settings_check")"

# One value more than the program makes: the output is unsound.
python3 "$study" --simulate ethernet-10g -p 64 --values $((values + 1)) --checker "$checker" \
    --binary "$src/bucket_sort_small_modelled_phases" --output-dir "$dir/bad" \
    > /dev/null 2> "$dir/bad_progress"
status=$?
[ $status -ne 0 ] || fail "the study went on past an unsound run"
grep -q "not sound: fault: the listing before sorting holds $values values, not $((values + 1))" \
    "$dir/bad_progress" || fail "the study does not say what the checker found"
[ ! -e "$dir/bad/scaling.csv" ] || fail "the study wrote a CSV from an unsound run"

# The charge alone: SMPI's replay of measured computation off.
for program in bucket_sort_small_modelled bucket_sort_small; do
    hosts="$dir/hosts"
    seq 0 63 | sed 's/^/node-/' > "$hosts"
    (cd "$dir" && BUCKET_SORT_PROCESSOR=epyc-f23 smpirun -np 64 \
        -platform "$root/platforms/ethernet-10g.xml" -hostfile "$hosts" \
        --cfg=smpi/simulate-computation:no --log=root.thres:critical "$src/$program" \
        > "$dir/$program.out" 2> "$dir/$program.err") ||
        fail "$program: smpirun failed: $(tail -5 "$dir/$program.err")"
    "$checker" --values "$values" --ranks 64 "$dir/$program.out" > "$dir/$program.check" ||
        fail "$program: the output is not sound: $(cat "$dir/$program.check")"
done
python3 - "$dir/bucket_sort_small_modelled.out" "$dir/bucket_sort_small.out" \
    > "$dir/charge" 2>&1 <<'PY' || fail "$(cat "$dir/charge")"
import re, sys
def total(text):
    return float(re.search(r"Total time spent in seconds is ([0-9.]+)", text).group(1))
modelled = open(sys.argv[1]).read()
counts = [int(c) for c in re.findall(r"RANK \d+ \{\d+-\d+\}\[(\d+) numbers\]", modelled)]
# Buckets of a few hundred values: below the smallest size measured, 1,000
# values at 13.6 comparisons per ns.
expected = sum(c * (c - 1) / 2 for c in counts) / 13.6e9
got = total(modelled)
assert len(counts) == 64, "not 64 summary lines"
assert abs(got - expected) <= 0.01 * expected + 2e-6, \
    "the modelled build charged %.6f s for its sorts, not %.6f s" % (got, expected)
# Each reading of SMPI's clock costs a few ns of simulated time (smpi/wtime), and nothing else.
assert total(open(sys.argv[2]).read()) < 1e-5, \
    "with computation off, the timed build still reports a sort time"
print("charged %.6f s, expected %.6f s" % (got, expected))
PY

# Side by side: four ranks on one host of 15 cores against one on each of four.
printf 'node-0\nnode-0\nnode-0\nnode-0\n' > "$dir/one_host"
seq 0 3 | sed 's/^/node-/' > "$dir/four_hosts"
for layout in one_host:one-machine-epyc-f23 four_hosts:ethernet-10g; do
    (cd "$dir" && BUCKET_SORT_PROCESSOR=epyc-f23 smpirun -np 4 \
        -platform "$root/platforms/${layout#*:}.xml" \
        -hostfile "$dir/${layout%%:*}" --cfg=smpi/simulate-computation:no \
        --log=root.thres:critical "$src/bucket_sort_small_modelled" \
        > "$dir/${layout%%:*}.out" 2> "$dir/${layout%%:*}.err") ||
        fail "${layout%%:*}: smpirun failed: $(tail -5 "$dir/${layout%%:*}.err")"
done
python3 - "$dir/one_host.out" "$dir/four_hosts.out" > "$dir/sharing" 2>&1 <<'PY' ||
import re, sys
def per_comparison(path):
    text = open(path).read()
    counts = [int(c) for c in re.findall(r"RANK \d+ \{\d+-\d+\}\[(\d+) numbers\]", text)]
    total = float(re.search(r"Total time spent in seconds is ([0-9.]+)", text).group(1))
    assert len(counts) == 4, "not 4 summary lines in " + path
    return total / sum(c * (c - 1) / 2 for c in counts)
# Four cores side by side keep 0.975 of their rate alone on this processor.
ratio = per_comparison(sys.argv[1]) / per_comparison(sys.argv[2])
assert abs(ratio - 1 / 0.975) <= 0.003, \
    "four ranks on one host were charged %.4f times the rate of four hosts, not %.4f" % (
        ratio, 1 / 0.975)
print("side by side %.4f" % ratio)
PY
    fail "$(cat "$dir/sharing")"

# Ranks per host as the study's option: eight ranks on the platform's
# two-core hosts, one and two a host, each with the launch costs of its own
# host count (two rows of the same P), run.sh's work added unless
# --launcher-alone.
cat > "$dir/costs.csv" <<'CSV'
launcher,processes,hosts,startup_seconds,finalize_seconds,forwarding_seconds,rounds,measured_on,date,runsh_seconds
fixture,8,8,0.800,0.010,0.100,1,here,2026-12-19,0.050
fixture,8,4,0.400,0.010,0.100,1,here,2026-12-19,0.050
CSV
for shape in 1:8:0.8000:0.0500 2:4:0.4000:0.0500 2:4:0.4000:alone; do
    IFS=: read -r per want_hosts want_startup want_runsh <<< "$shape"
    alone=(); [ "$want_runsh" != alone ] || alone=(--launcher-alone)
    python3 "$study" --simulate namespace-hosts-epyc-f23 -p 8 --ranks-per-host "$per" \
        --processor epyc-f23 --values "$values" --checker "$checker" \
        --binary "$src/bucket_sort_small_modelled_phases" --launch-costs "$dir/costs.csv" \
        --launcher fixture ${alone[@]+"${alone[@]}"} --output-dir "$dir/per$per$want_runsh" \
        > "$dir/per_host" 2> "$dir/per_host.err" ||
        fail "--ranks-per-host $per: $(tail -3 "$dir/per_host.err")"
    grep -q "^ranks per host: $per$" "$dir/per_host" || fail "--ranks-per-host $per: not in the header"
    if [ "$want_runsh" = alone ]; then
        # P, hosts, simulated, start-up, finalize, forwarding, predicted.
        grep -Eq "^ +8 +$want_hosts +[0-9.]+ +$want_startup +0\.0100 +0\.1000 +[0-9.]+ +1\.00 " \
            "$dir/per_host" || fail "--launcher-alone: not the row's launch costs without run.sh's work"
        ! grep -q "run.sh s" "$dir/per_host" || fail "--launcher-alone: a run.sh column"
    else
        grep -Eq "^ +8 +$want_hosts +[0-9.]+ +$want_startup +0\.0100 +0\.1000 +$want_runsh +[0-9.]+ +1\.00 " \
            "$dir/per_host" || fail "--ranks-per-host $per: not $want_hosts hosts with their row's launch costs"
    fi
done
python3 - "$dir/per1"*/scaling.csv "$dir/per2alone/scaling.csv" > "$dir/per_host_csv" 2>&1 <<'PY' ||
import csv, sys
with_runsh, alone = (next(csv.DictReader(open(path))) for path in sys.argv[1:])
for row, extra in ((with_runsh, 0.05), (alone, 0.0)):
    parts = sum(float(row[k]) for k in ("simulated_seconds", "startup_seconds",
                                         "finalize_seconds", "forwarding_seconds"))
    assert abs(parts + extra - float(row["median_wall_seconds"])) < 1e-5, \
        "predicted %s, not the simulated time and launch costs %.6f" % (
            row["median_wall_seconds"], parts + extra)
assert with_runsh["runsh_seconds"] == "0.050000" and alone["runsh_seconds"] == "", \
    "run.sh's work: %r, %r" % (with_runsh["runsh_seconds"], alone["runsh_seconds"])
PY
    fail "$(cat "$dir/per_host_csv")"

# Past the memory of this machine: the ranks' data sets share one block
# (SMPI's shared malloc, here of every buffer of half the test data set's
# size or more). The root's sorted data must not be that block, or the
# gathering writes over the data set: the output is checked exact.
python3 "$study" --simulate ethernet-10g -p 64 --shared-malloc --values "$values" \
    --processor epyc-f23 --binary "$src/bucket_sort_small_modelled_phases" \
    --checker "$checker" --output-dir "$dir/shared" > "$dir/shared_table" 2> "$dir/shared_progress" ||
    fail "--shared-malloc: the study failed: $(tail -3 "$dir/shared_progress")"
grep -q "P=64 rep 1/1: simulated .*; ok: 64 ranks, $values values, total .* (shared malloc)$" \
    "$dir/shared_progress" || fail "--shared-malloc: no progress line of an exact output"
grep -q "^P = 64: SMPI's shared malloc" "$dir/shared_table" || fail "--shared-malloc: the table does not say so"
# A simulated run's output, checked by check_output as every output is:
# sound as it is, and a fault with each of these edits.
sound="$dir/bucket_sort_small_modelled.out"
while IFS='|' read -r what edit said; do
    python3 -c "$edit" "$sound" > "$dir/edited"
    "$checker" --values "$values" --ranks 64 - < "$dir/edited" > "$dir/said"
    status=$?
    if [ -z "$what" ]; then
        { [ $status -eq 0 ] && grep -q "^ok: 64 ranks, $values values, total" "$dir/said"; } ||
            fail "a simulated output: sound, but: $(cat "$dir/said")"
    else
        { [ $status -ne 0 ] && grep -q "^fault: " "$dir/said" && grep -qF "$said" "$dir/said"; } ||
            fail "a simulated output: $what: status $status, $(cat "$dir/said")"
    fi
done <<'CASES'
|import sys; sys.stdout.write(open(sys.argv[1]).read())|
a rank's line missing|import sys,re; sys.stdout.write(re.sub(r"\n\nRANK 5 \{.*\n", "", open(sys.argv[1]).read()))|no summary line for rank 5 
a rank's line twice|import sys,re; t=open(sys.argv[1]).read(); i=t.index("Before sort"); sys.stdout.write(t[:i] + re.search(r"\n\nRANK 5 \{.*\n", t).group(0) + t[i:])|rank 5 has more than one summary line
a count off by one|import sys,re; sys.stdout.write(re.sub(r"(RANK 5 \{[0-9-]+\}\[)(\d+)", lambda m: m.group(1) + str(int(m.group(2)) + 1), open(sys.argv[1]).read()))|numbers; the listing before sorting holds
a range not the program's|import sys,re; sys.stdout.write(re.sub(r"RANK 5 \{(\d+)-", lambda m: "RANK 5 {%d-" % (int(m.group(1)) + 1), open(sys.argv[1]).read()))|gap between rank 4
a line again inside the report|import sys,re; t=open(sys.argv[1]).read(); l=re.search(r"\n\nRANK 5 \{.*\n", t).group(0); i=t.index("After sort"); sys.stdout.write(t[:i] + l + t[i:])|rank 5 has more than one summary line
two values swapped after sorting|import sys; t=open(sys.argv[1]).read(); i=t.index("After sort: \n")+13; v=t[i:].split(" "); v[0],v[100]=v[100],v[0]; sys.stdout.write(t[:i] + " ".join(v))|not in ascending order
no total|import sys; sys.stdout.write(open(sys.argv[1]).read().replace("Total time", "Total"))|no total time
CASES
# The 2 MiB pages are optional, and the machine may have none: without a
# hugetlbfs mount the study stops before it starts and says what to run.
mkdir "$dir/not_huge"
python3 "$study" --simulate ethernet-10g -p 64 --shared-malloc --hugepages "$dir/not_huge" \
    --values "$values" --processor epyc-f23 --binary "$src/bucket_sort_small_modelled_phases" \
    --checker "$checker" --output-dir "$dir/huge" > /dev/null 2> "$dir/huge_progress" &&
    fail "--hugepages on a plain directory: the study went on"
{ grep -q "no hugetlbfs is mounted there" "$dir/huge_progress" &&
    grep -qF "mount -t hugetlbfs -o rw,mode=0777 none $dir/not_huge" "$dir/huge_progress"; } ||
    fail "--hugepages on a plain directory: not said how to set one up: $(cat "$dir/huge_progress")"
[ ! -e "$dir/huge/scaling.csv" ] || fail "--hugepages on a plain directory: a study was written"

# The processor is read when the job runs: a file that is not there, or
# not one, ends the simulation with a line that says which and why.
printf 'rate 1000 13.6\nrate 62500\n' > "$dir/wrong.txt"
for named in "$dir/missing.txt:cannot be read" "$dir/wrong.txt:wrong.txt:2: wants 'rate" \
             ":BUCKET_SORT_PROCESSOR is not set"; do
    (cd "$dir" && BUCKET_SORT_PROCESSOR="${named%%:*}" smpirun -np 4 \
        -platform "$root/platforms/ethernet-10g.xml" -hostfile "$dir/four_hosts" \
        --log=root.thres:critical "$src/bucket_sort_small_modelled" \
        > "$dir/named.out" 2> "$dir/named.err")
    status=$?
    [ $status -ne 0 ] || fail "BUCKET_SORT_PROCESSOR=${named%%:*}: the simulation exited 0"
    { grep -qF "bucket_sort: the sort's cost: " "$dir/named.err" &&
        grep -qF "${named#*:}" "$dir/named.err"; } ||
        fail "BUCKET_SORT_PROCESSOR=${named%%:*}: not said why: $(head -3 "$dir/named.err")"
done

if [ $failed -ne 0 ]; then
    echo "--- table"; cat "$dir/table"; echo "--- progress"; cat "$dir/progress" "$dir/bad_progress"
    exit 1
fi
echo "simulation: P=64 on the 10 Gbit/s platform, output sound, table, CSV and plot with phases" \
     "and launch costs; an unsound run stops it; the sort charged as modelled ($(cat "$dir/charge"), $(cat "$dir/sharing"))"
