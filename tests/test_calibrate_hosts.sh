#!/bin/bash
# bench/calibrate.py --hosts over two namespace hosts (tests/netns_hosts.sh),
# on the smallest run that goes through every part: one round, a shape of one
# host and one of two (one rank each: under MPICH, jobs with more ranks on a
# namespace host now and then never leave MPI_Finalize), without run.sh's
# work. It writes the platform of the hosts (their link, a host's loopback,
# the launcher named) and the rows of both shapes, each keyed by its host
# count, where the rows of the same P on other host counts stay; and it
# refuses, writing nothing, hosts files it cannot use: too few hosts, a shape
# wider than the file, a host that is not there. No run leaves a scratch
# folder (the hostfiles of the shapes) in TMPDIR.
# The hosts need root; without it only the refusals that need none run.
# usage: test_calibrate_hosts.sh CALIBRATE BUILD_DIR NETNS_HOSTS AGENT MPI
set -u
calibrate=$1 build=$2 netns_hosts=$3 agent=$4 mpi=$5
dir=$(mktemp -d "${TMPDIR:-/tmp}/calibrate_hosts_test.XXXXXX")
set_name=
cleanup() {
    [ -z "$set_name" ] || "$netns_hosts" down "$set_name" || echo "FAIL: could not take down $set_name"
    rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
failed=0
fail() { echo "FAIL: $*"; failed=1; }

# The platform and its launcher: MPICH's are not Open MPI's.
platform=tiny-hosts
[ "$mpi" != mpich ] || platform=tiny-hosts-mpich
cat > "$dir/before.csv" <<CSV
# kept comment
launcher,processes,hosts,startup_seconds,finalize_seconds,forwarding_seconds,rounds,measured_on,date
other,2,2,0.1,0.01,0.2,3,somewhere,2026-01-01
$platform,2,2,9.0,9.0,9.0,3,somewhere,2026-01-01
$platform,2,3,0.7,0.07,0.8,3,somewhere,2026-01-01
$platform,1,2,0.5,0.05,0.6,3,somewhere,2026-01-01
$platform,4,2,0.3,0.03,0.4,3,somewhere,2026-01-01
CSV

# calibrate CASE HOSTS_FILE OPTION...: runs it on a fresh copy of the CSV in
# $dir/CASE/, standard output and error in out and err there, its TMPDIR
# tmp there, which it leaves empty.
calibrate() {
    local case=$1 hosts=$2 status
    shift 2
    mkdir -p "$dir/$case/tmp"
    cp "$dir/before.csv" "$dir/$case/launch_costs.csv"
    env BUCKET_SORT_MPI="$mpi" TMPDIR="$dir/$case/tmp" python3 "$calibrate" tiny \
        --build-dir "$build" --hosts "$hosts" --skip rates,shares -n 1 --no-run-sh --max-busy 100 \
        --processors-dir "$dir/$case" --platforms-dir "$dir/$case" \
        --launch-costs "$dir/$case/launch_costs.csv" "$@" > "$dir/$case/out" 2> "$dir/$case/err"
    status=$?
    local left
    left=$(find "$dir/$case/tmp" -mindepth 1 -maxdepth 1 -name 'calibrate.*')
    [ -z "$left" ] || fail "$case: scratch folders left in TMPDIR: $left"
    return $status
}

# refused CASE PATTERN: it exited non-zero with a line matching PATTERN and
# left nothing behind: no platform, no processor file, the CSV as it was.
refused() {
    local case=$1 pattern=$2 status=$3
    [ "$status" -ne 0 ] || fail "$case: exited 0"
    grep -Eq -e "$pattern" "$dir/$case/err" || fail "$case: no line /$pattern/: $(tail -3 "$dir/$case/err")"
    [ ! -e "$dir/$case/$platform.xml" ] || fail "$case: a platform was written"
    [ ! -e "$dir/$case/tiny.txt" ] || fail "$case: a processor file was written"
    cmp -s "$dir/$case/launch_costs.csv" "$dir/before.csv" || fail "$case: the CSV was changed"
}

# Refusals before any host is asked: case, hosts file's lines, option, the line said.
printf 'h1\n# h2\n\n' > "$dir/one-host"
printf 'h1\nh2\n' > "$dir/two-hosts"
while IFS='|' read -r case hosts option pattern; do
    # shellcheck disable=SC2086 # an option and its value, a word each
    calibrate "$case" "$hosts" $option
    refused "$case" "$pattern" $?
done <<EOF
one host|$dir/one-host|--shapes 1x1|^calibrate: --hosts $dir/one-host names 1 hosts; the network needs two$
no file|$dir/none|--shapes 1x1|^calibrate: cannot read --hosts $dir/none: No such file or directory$
a shape too wide|$dir/two-hosts|--shapes 3x1|--shapes wants more hosts than --hosts has \(calibrate.py --help\)$
EOF

if [ "$(id -u)" -ne 0 ]; then
    [ $failed -eq 0 ] || exit 1
    echo "refusals passed; the namespace hosts need root (ip netns): run the tests as root, as CI does"
    exit 77
fi

# Named as the test fixture names its sets, owned by this shell: a set left by
# a run that was killed is taken down by the next clean.
start=$(sed -n 's/^.*) //p' /proc/$$/stat | awk '{print $20}')
"$netns_hosts" clean || fail "netns_hosts.sh clean"
set_name=bsort$$s${start}n1
"$netns_hosts" up "$set_name" 2 $$ || { set_name=; fail "could not make the namespace hosts"; exit 1; }
subnet=10.213.0.0/24
if [ "$mpi" = mpich ]; then
    options=(-launcher ssh -launcher-exec "$agent" -localhost 10.213.0.1 -genv UCX_TLS "tcp,self")
else
    options=(--mca plm_rsh_agent "$agent" --mca plm_rsh_no_tree_spawn 1 --mca btl "tcp,self"
             --mca btl_tcp_if_include "$subnet" --mca oob_tcp_if_include "$subnet"
             --mca oob_tcp_keepalive_time 3 --mca oob_tcp_keepalive_intvl 1
             --mca oob_tcp_keepalive_probes 10 --mca rtc ^hwloc --mca orte_startup_timeout 30
             --mca orte_leave_session_attached 1)
fi
wrap=(--wrap "ip netns exec $set_name-head")
printf '%s\n' "$set_name-h1" "$set_name-h2" > "$dir/hosts"
printf '%s\n' "$set_name-h1" "$set_name-h7" > "$dir/missing-host"

# A host that is not there: hydra would wait for it for ever, hence the limit.
calibrate missing "$dir/missing-host" --shapes 2x1 --host-timeout 10 "${wrap[@]}" -- "${options[@]}"
refused missing "^calibrate: hosts: no rank started on $set_name-h7 \(" $?
grep -q "$set_name-h1" <(grep '^calibrate: hosts: no rank' "$dir/missing/err") &&
    fail "missing: the host that is there was named too: $(tail -1 "$dir/missing/err")"

calibrate two "$dir/hosts" --shapes 1x1,2x1 "${wrap[@]}" -- "${options[@]}"
status=$?
[ $status -eq 0 ] || fail "calibrate over the hosts exited with status $status: $(tail -5 "$dir/two/err")"
for step in network launch; do
    grep -Eq "^calibrate: $step: the machine is [0-9.]+% busy" "$dir/two/err" ||
        fail "no progress line saying how busy the machine was before $step"
done
for shape in "-p 1 --ranks-per-host 1" "-p 2 --ranks-per-host 1"; do
    grep -qxF -- "predict with: bench/scaling_study.py --simulate $dir/two/$platform.xml --processor $dir/two/tiny.txt --launch-costs $dir/two/launch_costs.csv $shape" \
        "$dir/two/out" || fail "no command to predict $shape with: $(cat "$dir/two/out")"
done
[ ! -e "$dir/two/tiny.txt" ] || fail "rates and shares skipped, yet a processor file was written"

python3 - "$dir/two" "$set_name" "$platform" > "$dir/check" 2>&1 <<'PY' ||
import csv, re, sys
import xml.etree.ElementTree as ElementTree
where, name, platform = sys.argv[1], sys.argv[2], sys.argv[3]
text = open(where + "/%s.xml" % platform).read()
# The platform: the two hosts, as many cores as a shape's most ranks on one.
root = ElementTree.fromstring(text)
cluster, = root.iter("cluster")
assert cluster.get("radical") == "0-1" and cluster.get("core") == "1", cluster.attrib
assert cluster.get("prefix") == "h", cluster.attrib
for key in ("bw", "loopback_bw"):
    assert re.match(r"^[0-9.]+Gbps$", cluster.get(key)) and float(cluster.get(key)[:-4]) > 0, \
        (key, cluster.attrib)
for key in ("lat", "loopback_lat"):
    assert re.match(r"^[0-9.]+us$", cluster.get(key)) and float(cluster.get(key)[:-2]) > 0, \
        (key, cluster.attrib)
launcher = [p.get("value") for p in root.iter("prop") if p.get("id") == "bucket_sort/launcher"]
assert launcher == [platform], launcher
for said in ("between %s-h1 and %s-h2" % (name, name), "Within one host (within %s-h1)" % name):
    assert said in text, "the platform's comment does not say %r" % said
# The rows: P = 1 on one host and P = 2 on two measured; the same P on other
# host counts, and the other launcher's, kept.
lines = open(where + "/launch_costs.csv").read().splitlines()
assert lines[0] == "# kept comment", "the file's comment is gone"
rows = {(r["launcher"], r["processes"], r["hosts"]): r for r in
        csv.DictReader(l for l in lines if not l.startswith("#"))}
kept = [("other", "2", "2", "0.1"), (platform, "2", "3", "0.7"), (platform, "1", "2", "0.5"),
        (platform, "4", "2", "0.3")]
for launcher, p, hosts, startup in kept:
    assert rows.get((launcher, p, hosts), {}).get("startup_seconds") == startup, \
        "the row %s P=%s hosts=%s was not kept: %r" % (launcher, p, hosts, sorted(rows))
assert len(rows) == 6, sorted(rows)
for p, hosts in (("1", "1"), ("2", "2")):
    row = rows[(platform, p, hosts)]
    figures = [float(row[k]) for k in ("startup_seconds", "finalize_seconds", "forwarding_seconds")]
    assert all(0 <= f < 9 for f in figures) and figures[0] > 0 and row["rounds"] == "1", row
    assert row["runsh_seconds"] == "", row
PY
    fail "$(cat "$dir/check")"

if [ $failed -ne 0 ]; then
    for case in missing two; do echo "--- progress of $case"; cat "$dir/$case/err" 2>/dev/null; done
    exit 1
fi
echo "calibrate --hosts: refused what it cannot use; over 2 namespace hosts wrote the platform and the rows of 1x1 and 2x1"
