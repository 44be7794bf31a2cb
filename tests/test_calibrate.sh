#!/bin/bash
# bench/calibrate.py on a tiny run (1,000 values, two sampling rounds, so
# that both orders of a share's pair run, one round of the launch costs, P = 1
# and 2, without run.sh's work): it refuses a machine busier than it allows,
# and otherwise writes a processor file of the form the simulation reads, a
# platform that names its launch costs (under MPICH a name of their own), and
# those costs in a file of their own that the study reads, the shared CSV
# beside it left as it was; given that CSV, the rows of other launchers, and
# of other job sizes, stay. The rates measured again alone keep the file's
# shares; alone on a new name they say that there is nothing yet to predict
# with. A --between command runs after each round, its output kept off the
# standard output, and one that fails stops the calibration before any file.
# A step that fails after the rates, or a SIGTERM during them, leaves the
# files there before as they were; the SIGTERM ends it with a line and ends
# the benchmark it ran. No run leaves a scratch folder in TMPDIR.
# usage: test_calibrate.sh CALIBRATE BUILD_DIR
set -u
calibrate=$1 build=$2
dir=$(mktemp -d "${TMPDIR:-/tmp}/calibrate_test.XXXXXX")
trap 'rm -rf "$dir"' EXIT
mkdir "$dir/tmp"
export TMPDIR=$dir/tmp
# The calibration's scratch folders, none of which may outlive it.
scratch_left() {
    local left
    left=$(find "$TMPDIR" -mindepth 1 -maxdepth 1 -name 'calibrate.*')
    [ -z "$left" ] || { fail "$1: scratch folders left: $left"; rm -rf "$TMPDIR"/calibrate.*; }
}
failed=0
fail() { echo "FAIL: $*"; failed=1; }
cores=$(python3 -c 'import os; print(len(os.sched_getaffinity(0)))')
# The platform and its launcher: MPICH's are not Open MPI's.
platform=one-machine-tiny
[ "${BUCKET_SORT_MPI:-openmpi}" != mpich ] || platform=one-machine-tiny-mpich

cat > "$dir/launch_costs.csv" <<CSV
# kept comment
launcher,processes,hosts,startup_seconds,finalize_seconds,forwarding_seconds,rounds,measured_on,date
other,1,1,0.1,0.01,0.2,3,somewhere,2026-01-01
$platform,1,1,9.0,9.0,9.0,3,somewhere,2026-01-01
$platform,4,1,0.3,0.03,0.4,3,somewhere,2026-01-01
CSV
cp "$dir/launch_costs.csv" "$dir/before.csv"
measured=(--build-dir "$build" -r 2 -n 1 --sizes 1000 --share-sizes 1000 --sharers "1,2" -p "1,2"
          --processors-dir "$dir" --platforms-dir "$dir")
tiny=("${measured[@]}" --no-run-sh)

# Busier than allowed: no machine is less than 0% busy.
python3 "$calibrate" tiny "${tiny[@]}" --max-busy -1 > "$dir/busy.out" 2> "$dir/busy.err"
status=$?
[ $status -ne 0 ] || fail "a busy machine: exited 0"
grep -Eq '^calibrate: rates: the machine is [0-9.]+% busy, load average [0-9. ]+, above --max-busy -1%' \
    "$dir/busy.err" || fail "a busy machine: not said how busy: $(tail -2 "$dir/busy.err")"
[ ! -e "$dir/tiny.txt" ] || fail "a busy machine: a processor file was written"
cmp -s "$dir/launch_costs.csv" "$dir/before.csv" || fail "a busy machine: the CSV was changed"

python3 "$calibrate" tiny "${tiny[@]}" --max-busy 100 \
    --between "echo \$CALIBRATE_ROUND of \$CALIBRATE_ROUNDS >> $dir/between; echo said" \
    > "$dir/out" 2> "$dir/err"
status=$?
[ "$(cat "$dir/between" 2>/dev/null)" = "$(printf '1 of 2\n2 of 2')" ] ||
    fail "--between: not run once after each round: $(cat "$dir/between" 2>/dev/null)"
{ grep -qxF said "$dir/err" && ! grep -q said "$dir/out"; } ||
    fail "--between: its output is not on the standard error alone"
[ $status -eq 0 ] || fail "calibrate exited with status $status: $(tail -5 "$dir/err")"
for step in rates shares network launch; do
    grep -Eq "^calibrate: $step: the machine is [0-9.]+% busy" "$dir/err" ||
        fail "no progress line saying how busy the machine was before $step"
done
grep -qxF "predict with: bench/scaling_study.py --simulate $dir/$platform.xml --processor $dir/tiny.txt -p 1,2" \
    "$dir/out" || fail "no command to predict with: $(cat "$dir/out")"
scratch_left "a tiny run"
cmp -s "$dir/launch_costs.csv" "$dir/before.csv" ||
    fail "a tiny run changed the shared CSV: $(diff "$dir/before.csv" "$dir/launch_costs.csv")"

python3 - "$dir" "$cores" "$build/bench/bench_exchange_sort" "$platform" "$(dirname "$calibrate")" \
    > "$dir/check" 2>&1 <<'PY' ||
import csv, re, subprocess, sys
import xml.etree.ElementTree as ElementTree
where, cores, bench, platform = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
sys.path.insert(0, sys.argv[5])
import simulation
# The processor file, in the grammar the modelled build reads.
items = {}
for number, line in enumerate(open(where + "/tiny.txt"), 1):
    line = line.split("#")[0].split()
    if not line:
        continue
    assert line[0] in ("processor", "kernel", "rate", "share"), "line %d: %r" % (number, line)
    items.setdefault(line[0], []).append(line[1:])
# bench_exchange_sort says its choice on its standard error.
chosen = re.search(r"runs the (\S+) kernel", subprocess.run(
    [bench, "--benchmark_filter=^none$"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
    universal_newlines=True).stderr).group(1)
assert items["kernel"] == [[chosen]], "kernel %r, not the chosen %s" % (items["kernel"], chosen)
assert "family" in " ".join(items["processor"][0]), "the processor line names no family"
(size, rate), = items["rate"]
assert size == "1000" and 0.1 < float(rate) < 1000, "rate line %r" % [size, rate]
# The rate is the median of the runs the file names beside it.
low, high = map(float, re.search(r"^#   1000 values: runs ([0-9.]+)-([0-9.]+)$",
                                 open(where + "/tiny.txt").read(), re.M).groups())
assert low <= float(rate) <= high, "rate %s outside its runs' %g-%g" % (rate, low, high)
shares = [(int(k), float(v)) for k, v in items["share"]]
assert [k for k, _ in shares] == [1, 2] and shares[0][1] == 1.0 and 0 < shares[1][1] < 2, \
    "share lines %r" % shares
# The platform: one host of this machine's cores, naming its launch costs.
root = ElementTree.parse(where + "/%s.xml" % platform).getroot()
cluster, = root.iter("cluster")
assert cluster.get("core") == str(cores) and cluster.get("radical") == "0-0", cluster.attrib
assert re.match(r"^[0-9.]+Gbps$", cluster.get("bw")) and re.match(r"^[0-9.]+us$", cluster.get("lat"))
launcher = [p.get("value") for p in root.iter("prop") if p.get("id") == "bucket_sort/launcher"]
assert launcher == [platform], launcher
# The launch costs: this launcher's P = 1 and 2, in the file the study reads for the platform.
costs = simulation.launch_costs_file(where + "/%s.xml" % platform, platform)
assert costs == where + "/%s.launch_costs.csv" % platform, "the study reads %s" % costs
rows = [(r["launcher"], r["processes"], r["startup_seconds"])
        for r in simulation.read_launch_costs(costs, platform)]
assert sorted(r[1] for r in rows) == [1, 2] and all(0 < r[2] < 9 for r in rows), rows
PY
    fail "$(cat "$dir/check")"

# The launch costs alone into a CSV given: this launcher's P = 1 and 2
# measured, its P = 4 and the other's kept, with the file's comment.
python3 "$calibrate" tiny "${tiny[@]}" --max-busy 100 --skip rates,shares,network \
    --launch-costs "$dir/launch_costs.csv" > "$dir/costs.out" 2> "$dir/costs.err" ||
    fail "the launch costs into a CSV given: $(tail -3 "$dir/costs.err")"
grep -qxF "predict with: bench/scaling_study.py --simulate $dir/$platform.xml --processor $dir/tiny.txt --launch-costs $dir/launch_costs.csv -p 1,2" \
    "$dir/costs.out" || fail "the launch costs into a CSV given: not named to predict with: $(cat "$dir/costs.out")"
python3 - "$dir" "$platform" > "$dir/costs.check" 2>&1 <<'PY' || fail "$(cat "$dir/costs.check")"
import csv, sys
where, platform = sys.argv[1:3]
lines = open(where + "/launch_costs.csv").read().splitlines()
assert lines[0] == "# kept comment", "the file's comment is gone"
rows = [(r["launcher"], r["processes"], r["startup_seconds"]) for r in
        csv.DictReader(l for l in lines if not l.startswith("#"))]
assert ("other", "1", "0.1") in rows and (platform, "4", "0.3") in rows, rows
new = [r for r in rows if r[0] == platform and r[1] in ("1", "2")]
assert len(new) == 2 and all(0 < float(r[2]) < 9 for r in new), new
PY

# A step that fails after the rates (run.sh's work, measured on a run.sh
# that fails): the processor file, the platform and the costs stay as they were.
mkdir "$dir/kept"
cp "$dir/tiny.txt" "$dir/$platform.xml" "$dir/$platform.launch_costs.csv" "$dir/kept/"
python3 "$calibrate" tiny "${measured[@]}" --max-busy 100 --run-sh-script /bin/false \
    > "$dir/late.out" 2> "$dir/late.err"
status=$?
{ [ $status -ne 0 ] && grep -q '^calibrate: launch: bench/launch_costs.py failed' "$dir/late.err"; } ||
    fail "a failing launch step: status $status, $(tail -2 "$dir/late.err")"
for kept in tiny.txt "$platform.xml" "$platform.launch_costs.csv"; do
    cmp -s "$dir/kept/$kept" "$dir/$kept" || fail "a failing launch step: $kept was changed"
done
left=$(compgen -G "$dir/*.new") && fail "a failing launch step: left $left"
scratch_left "a failing launch step"

# A run.sh faster than the launcher alone (a busy machine's noise, here one
# that does nothing): its own work is written as 0, which the study reads.
python3 "$calibrate" tiny "${measured[@]}" --max-busy 100 --run-sh-script /bin/true \
    --skip rates,shares,network > "$dir/fast.out" 2> "$dir/fast.err" ||
    fail "a run.sh faster than the launcher: $(tail -2 "$dir/fast.err")"
python3 - "$dir/$platform.launch_costs.csv" <<'PY' || fail "a run.sh faster than the launcher: its work"
import csv, sys
rows = [r for r in csv.DictReader(line for line in open(sys.argv[1]) if not line.startswith("#"))]
assert rows and all(r["runsh_seconds"] == "0.0000" for r in rows), rows
PY

# The rates again, alone: the shares of the file stay as they were.
grep '^share ' "$dir/tiny.txt" > "$dir/shares.before"
python3 "$calibrate" tiny "${tiny[@]}" --max-busy 100 --skip shares,network,launch \
    > "$dir/again.out" 2> "$dir/again.err" || fail "the rates alone: $(tail -3 "$dir/again.err")"
grep -q '^rate 1000 ' "$dir/tiny.txt" || fail "the rates alone: no rate line: $(cat "$dir/tiny.txt")"
{ [ -s "$dir/shares.before" ] && grep '^share ' "$dir/tiny.txt" | cmp -s - "$dir/shares.before"; } ||
    fail "the rates alone: the shares were not kept: $(cat "$dir/tiny.txt")"
# The rates alone on a new name: nothing yet to predict with.
python3 "$calibrate" fresh "${tiny[@]}" --max-busy 100 --skip shares,network,launch \
    > "$dir/fresh.out" 2> "$dir/fresh.err" || fail "the rates alone, new: $(tail -3 "$dir/fresh.err")"
[ -s "$dir/fresh.txt" ] || fail "the rates alone, new: no processor file"
grep -q 'predict with' "$dir/fresh.out" &&
    fail "the rates alone, new: a platform it never wrote to predict with: $(cat "$dir/fresh.out")"
grep -qxF "calibrate: nothing to predict with yet: no $dir/${platform/tiny/fresh}.xml (the network step makes it)" \
    "$dir/fresh.err" || fail "the rates alone, new: not said why there is nothing to predict with: $(tail -2 "$dir/fresh.err")"

# A SIGTERM during the rates: one line, the benchmark it ran ended, no file
# written and no scratch folder left.
python3 "$calibrate" stopped "${tiny[@]}" --max-busy 100 --sizes 250000 -r 100 \
    > "$dir/stopped.out" 2> "$dir/stopped.err" &
calibration=$!
bench=
for _ in $(seq 600); do
    for child in $(ps -o pid= --ppid "$calibration"); do
        [ "$(cat "/proc/$child/comm" 2>/dev/null)" = bench_exchange_ ] && bench=$child
    done
    [ -z "$bench" ] || break
    sleep 0.1
done
[ -n "$bench" ] || fail "a SIGTERM: no benchmark started within 60 s"
kill -TERM "$calibration"
wait "$calibration"
status=$?
{ [ $status -eq 143 ] && [ "$(tail -1 "$dir/stopped.err")" = \
    "calibrate: ended by SIGTERM; its jobs ended; no file written, those there before left as they were" ]; } ||
    fail "a SIGTERM: status $status, $(tail -1 "$dir/stopped.err")"
if [ -n "$bench" ] && kill -0 "$bench" 2>/dev/null; then
    fail "a SIGTERM: the benchmark $bench outlived the calibration"
    kill -KILL "$bench"
fi
[ ! -e "$dir/stopped.txt" ] || fail "a SIGTERM: a processor file was written"
scratch_left "a SIGTERM"

# The shares alone have no rates to keep in a file that is not there.
python3 "$calibrate" other "${tiny[@]}" --max-busy 100 --skip rates,network,launch \
    > "$dir/shares.out" 2> "$dir/shares.err"
status=$?
{ [ $status -ne 0 ] && grep -q "^calibrate: the shares alone want $dir/other.txt to hold the rates" \
    "$dir/shares.err"; } || fail "the shares alone without rates: status $status, $(tail -2 "$dir/shares.err")"

# A --between that fails: no file.
python3 "$calibrate" failing "${tiny[@]}" --max-busy 100 --between "exit 3" \
    > "$dir/failing.out" 2> "$dir/failing.err"
status=$?
{ [ $status -ne 0 ] && grep -qxF "calibrate: --between exit 3 exited with status 3 after round 1" \
    "$dir/failing.err" && [ ! -e "$dir/failing.txt" ]; } ||
    fail "a failing --between: status $status, $(tail -2 "$dir/failing.err"), $(ls "$dir")"

if [ $failed -ne 0 ]; then
    echo "--- progress"; cat "$dir/err"; exit 1
fi
echo "calibrate: a busy machine refused; a tiny run wrote the processor file, the platform and its launch costs in a file of their own; the rates again kept the shares; --between ran after each round; a late failure and a SIGTERM left the files as they were"
