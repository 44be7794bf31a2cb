#!/bin/bash
# bench_exchange_sort on small buckets, in CSV and as JSON: every row, the
# min/max rows among the kernels', carries the same counters (the clock, the
# min/max rate beside it, its limit); the program's own lines (its choice
# and why, the kernels skipped, the chosen against the fastest) are on the
# standard error alone, and name the kernel the program runs.
# usage: test_bench_exchange_sort.sh BENCH
set -u
bench=$1
dir=$(mktemp -d "${TMPDIR:-/tmp}/bench_exchange_sort_test.XXXXXX")
trap 'rm -rf "$dir"' EXIT
failed=0
fail() { echo "FAIL: $*"; failed=1; }

"$bench" --bucket-sizes=300,1000 --benchmark_format=csv > "$dir/csv" 2> "$dir/err" ||
    fail "CSV: exit status $?: $(tail -3 "$dir/err")"
"$bench" --bucket-sizes=300 --benchmark_filter='minmax|avx2' --benchmark_format=json \
    > "$dir/json" 2> "$dir/err.json" || fail "JSON: exit status $?: $(tail -3 "$dir/err.json")"

python3 - "$dir" > "$dir/check" 2>&1 <<'PY' || fail "$(cat "$dir/check")"
import csv, json, re, sys
where = sys.argv[1]
rows = list(csv.DictReader(l for l in open(where + "/csv") if not l.startswith("***")))
names = [r["name"] for r in rows]
err = open(where + "/err").read()
# Where any vector kernel runs, the min/max rows run among the kernels'.
vector = "cannot run the avx2 kernel" not in err
assert not vector or any(n.startswith("minmax/256-bit") for n in names), names
assert any(n.startswith("exchange_sort/plain/300/") for n in names), names
counters = ("Gcmp", "GHz", "Gminmax", "limit", "of_limit")
for r in rows:
    for c in counters:
        assert r.get(c) not in (None, ""), "%s has no %s: %r" % (r["name"], c, r)
    sort = r["name"].startswith("exchange_sort/")
    assert (float(r["Gcmp"]) > 0) == sort, r
    assert float(r["GHz"]) > 0.1, r
    if "/plain/" not in r["name"]:
        assert float(r["Gminmax"]) > 0 and float(r["limit"]) > 0, r
    if sort and "/plain/" not in r["name"]:
        assert abs(float(r["of_limit"]) - float(r["Gcmp"]) / float(r["limit"])) < 1e-3, r
out = open(where + "/csv").read()
chosen = re.search(r"^exchange_sort runs the (\S+) kernel \(the first in the order of the "
                   r"choice for [^)]+\); past 16 bits, the (\S+) kernel", err, re.M)
assert chosen, err
assert "runs the" not in out and "skipped:" not in out and "fastest" not in out, out
# The kernel chosen against the fastest of its lane width, at each size.
for size in (300, 1000):
    line = re.search(r"^this processor, 16-bit lanes, %d values: chosen %s [0-9.]+ per ns; "
                     r"fastest \S+ [0-9.]+; " % (size, re.escape(chosen.group(1))), err, re.M)
    assert line or chosen.group(1) == "plain", (size, err)
report = json.load(open(where + "/json"))
for b in report["benchmarks"]:
    assert all(c in b for c in counters), b
assert "runs the" in open(where + "/err.json").read()
PY
[ $failed -eq 0 ] && echo "bench_exchange_sort: CSV, JSON and its own lines as expected"
exit $failed
