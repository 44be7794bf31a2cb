#!/bin/bash
# bench/calibrate.py on a tiny run (1,000 values, two sampling rounds, so
# that both orders of a share's pair run, one round of the launch costs, P = 1
# and 2, without run.sh's work): it refuses a machine busier than it allows,
# and otherwise writes a processor file of the form the simulation reads, a
# platform that names its launch costs (under MPICH a name of their own), and
# their rows in the CSV, where the rows of other launchers, and of other job
# sizes, stay. The rates measured again alone keep the file's shares. A
# --between command runs after each round, its output kept off the
# standard output, and one that fails stops the calibration before any file.
# usage: test_calibrate.sh CALIBRATE BUILD_DIR
set -u
calibrate=$1 build=$2
dir=$(mktemp -d "${TMPDIR:-/tmp}/calibrate_test.XXXXXX")
trap 'rm -rf "$dir"' EXIT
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
tiny=(--build-dir "$build" -r 2 -n 1 --sizes 1000 --share-sizes 1000 --sharers 1,2 -p 1,2
      --no-run-sh --processors-dir "$dir" --platforms-dir "$dir")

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
grep -qxF said "$dir/err" && ! grep -q said "$dir/out" ||
    fail "--between: its output is not on the standard error alone"
[ $status -eq 0 ] || fail "calibrate exited with status $status: $(tail -5 "$dir/err")"
for step in rates shares network launch; do
    grep -Eq "^calibrate: $step: the machine is [0-9.]+% busy" "$dir/err" ||
        fail "no progress line saying how busy the machine was before $step"
done
grep -qxF "predict with: bench/scaling_study.py --simulate $dir/$platform.xml --processor $dir/tiny.txt --launch-costs $dir/launch_costs.csv -p 1,2" \
    "$dir/out" || fail "no command to predict with: $(cat "$dir/out")"

python3 - "$dir" "$cores" "$build/bench/bench_exchange_sort" "$platform" > "$dir/check" 2>&1 <<'PY' ||
import csv, re, subprocess, sys
import xml.etree.ElementTree as ElementTree
where, cores, bench, platform = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
# The processor file, in the grammar the modelled build reads.
items = {}
for number, line in enumerate(open(where + "/tiny.txt"), 1):
    line = line.split("#")[0].split()
    if not line:
        continue
    assert line[0] in ("processor", "kernel", "rate", "share"), "line %d: %r" % (number, line)
    items.setdefault(line[0], []).append(line[1:])
chosen = re.search(r"runs the (\S+) kernel", subprocess.run(
    [bench, "--benchmark_filter=^none$"], stdout=subprocess.PIPE,
    universal_newlines=True).stdout).group(1)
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
# The CSV: this launcher's P = 1 and 2 measured, its P = 4 and the other's kept.
lines = open(where + "/launch_costs.csv").read().splitlines()
assert lines[0] == "# kept comment", "the file's comment is gone"
rows = [(r["launcher"], r["processes"], r["startup_seconds"]) for r in
        csv.DictReader(l for l in lines if not l.startswith("#"))]
assert ("other", "1", "0.1") in rows and (platform, "4", "0.3") in rows, rows
new = [r for r in rows if r[0] == platform and r[1] in ("1", "2")]
assert len(new) == 2 and all(0 < float(r[2]) < 9 for r in new), new
PY
    fail "$(cat "$dir/check")"

# The rates again, alone: the shares of the file stay as they were.
grep '^share ' "$dir/tiny.txt" > "$dir/shares.before"
python3 "$calibrate" tiny "${tiny[@]}" --max-busy 100 --skip shares,network,launch \
    > "$dir/again.out" 2> "$dir/again.err" || fail "the rates alone: $(tail -3 "$dir/again.err")"
grep -q '^rate 1000 ' "$dir/tiny.txt" || fail "the rates alone: no rate line: $(cat "$dir/tiny.txt")"
[ -s "$dir/shares.before" ] && grep '^share ' "$dir/tiny.txt" | cmp -s - "$dir/shares.before" ||
    fail "the rates alone: the shares were not kept: $(cat "$dir/tiny.txt")"
# The shares alone have no rates to keep in a file that is not there.
python3 "$calibrate" other "${tiny[@]}" --max-busy 100 --skip rates,network,launch \
    > "$dir/shares.out" 2> "$dir/shares.err"
status=$?
[ $status -ne 0 ] && grep -q "^calibrate: the shares alone want $dir/other.txt to hold the rates" \
    "$dir/shares.err" || fail "the shares alone without rates: status $status, $(tail -2 "$dir/shares.err")"

# A --between that fails: no file.
python3 "$calibrate" failing "${tiny[@]}" --max-busy 100 --between "exit 3" \
    > "$dir/failing.out" 2> "$dir/failing.err"
status=$?
[ $status -ne 0 ] && grep -qxF "calibrate: --between exit 3 exited with status 3 after round 1" \
    "$dir/failing.err" && [ ! -e "$dir/failing.txt" ] ||
    fail "a failing --between: status $status, $(tail -2 "$dir/failing.err"), $(ls "$dir")"

if [ $failed -ne 0 ]; then
    echo "--- progress"; cat "$dir/err"; exit 1
fi
echo "calibrate: a busy machine refused; a tiny run wrote the processor file, the platform and its launch costs; the rates again kept the shares; --between ran after each round"
