#!/bin/bash
# The scaling study, one short run for P = 1 and 2 on the test-sized build and
# one of its plain-loop build at P = 2: the table and the CSV hold a row for
# each P, the plain loop's figures at P = 2 only, and the plot is written; a
# run whose output the checker rejects stops the study; --wrap and the
# launcher options after -- reach the launcher; a result that cannot be
# written is a non-zero exit that names it; and a file the simulated study
# reads (platform, launch costs, measured study) with a number that is not
# there, not finite or out of range ends it with one line, FILE:LINE: why,
# before anything runs.
# usage: test_scaling_study.sh STUDY BINARY PLAIN_BINARY CHECKER VALUE_COUNT MPIRUN
set -u
study=$1 binary=$2 plain_binary=$3 checker=$4 values=$5 mpirun=$6

for tool in python3 gnuplot; do
    if ! command -v "$tool" > /dev/null; then
        echo "SKIP: $tool is not installed (scripts/setup.sh installs it)"
        exit 77
    fi
done

dir=$(mktemp -d "${TMPDIR:-/tmp}/scaling_study_test.XXXXXX")
trap 'rm -rf "$dir"' EXIT
failed=0
fail() { echo "FAIL: $*"; failed=1; }

python3 "$study" --binary "$binary" --checker "$checker" --values "$values" \
    --mpirun "$mpirun" --processes 1,2 --repetitions 1 --output-dir "$dir/out" \
    --plain 2 --plain-binary "$plain_binary" > "$dir/table" 2> "$dir/progress"
status=$?
[ $status -eq 0 ] || fail "the study exited with status $status"

# Table rows: P, runs, wall, wall min-max, sort, speedup, efficiency, plain
# wall, over plain; P=1 is the base.
grep -Eq '^ +1 +1 +[0-9.]+ +[0-9.]+-[0-9.]+ +[0-9.]+ +1\.00 +1\.000 +- +-$' "$dir/table" ||
    fail "no table row for P=1 without the plain loop"
grep -Eq '^ +2 +1 +[0-9.]+ +[0-9.]+-[0-9.]+ +[0-9.]+ +[0-9.]+ +[0-9.]+ +[0-9.]+ +[0-9.]+x$' \
    "$dir/table" || fail "no table row for P=2 with the plain loop"
grep -q "P=2 rep 1/1" "$dir/progress" || fail "no progress line for P=2"
grep -q "P=2 plain rep 1/1" "$dir/progress" || fail "no progress line for the plain loop at P=2"

csv="$dir/out/scaling.csv"
if [ -f "$csv" ]; then
    head -1 "$csv" | grep -q '^processes,runs,median_wall_seconds,median_total_sort_seconds,speedup,efficiency' ||
        fail "scaling.csv has no header"
    [ "$(tail -n +2 "$csv" | cut -d, -f1,2 | tr '\n' ' ')" = "1,1 2,1 " ] ||
        fail "scaling.csv does not hold one row for P=1 and one for P=2"
    # The plain loop's wall time, and the speedup over it, at P=2 alone.
    tail -n +2 "$csv" | tr -d "\r" | cut -d, -f1,11,13 | grep -Eq '^1,,$' ||
        fail "scaling.csv gives plain-loop figures at P=1, where it did not run"
    tail -n +2 "$csv" | tr -d "\r" | cut -d, -f1,11,13 | grep -Eq '^2,[0-9.]+,[0-9.]+$' ||
        fail "scaling.csv has no plain-loop figures at P=2"
else
    fail "no scaling.csv"
fi
png="$dir/out/scaling.png"
{ [ -s "$png" ] && [ "$(head -c 4 "$png" | tail -c 3)" = "PNG" ]; } || fail "no PNG at $png"

# One value more than the program makes: every run's output is unsound.
python3 "$study" --binary "$binary" --checker "$checker" --values $((values + 1)) \
    --mpirun "$mpirun" --processes 1 --repetitions 1 --output-dir "$dir/bad" --plain none \
    > /dev/null 2> "$dir/bad_progress"
status=$?
[ $status -ne 0 ] || fail "the study went on past an unsound run"
grep -q "not sound: fault: the listing before sorting holds $values values, not $((values + 1))" \
    "$dir/bad_progress" || fail "the study does not say what the checker found"
[ ! -e "$dir/bad/scaling.csv" ] || fail "the study wrote a CSV from an unsound run"

# Over hosts as launch_costs.py runs them: a command put before the launcher
# (--wrap) and the launcher's own options after --, in that order.
printf '#!/bin/sh\necho "$*" >> "%s"\nexec "$@"\n' "$dir/wrapped" > "$dir/wrap.sh"
chmod +x "$dir/wrap.sh"
case "$(basename "$(readlink -f "$(command -v "$mpirun")")")" in
    *hydra* | *mpich*) own=(-genv BUCKET_SORT_WRAPPED 1) ;;
    *) own=(-x BUCKET_SORT_WRAPPED=1) ;;
esac
python3 "$study" --binary "$binary" --checker "$checker" --values "$values" \
    --mpirun "$mpirun" --processes 2 --repetitions 1 --output-dir "$dir/wrap" --plain none \
    --wrap "$dir/wrap.sh" -- "${own[@]}" > /dev/null 2> "$dir/wrap_progress" ||
    fail "--wrap: the study failed: $(tail -3 "$dir/wrap_progress")"
# On this machine, as under run.sh, each rank opens the study's pipe to the
# checker itself (/proc/STUDY/fd/N), past the launcher's forwarding.
grep -Eq "^$mpirun -np 2 .*${own[*]} .* /proc/[0-9]+/fd/[0-9]+ $binary\$" "$dir/wrapped" 2> /dev/null ||
    fail "--wrap: the wrapper did not start the launcher with the options after --, the ranks writing the pipe themselves: $(cat "$dir/wrapped" 2> /dev/null)"

# --run-sh: each run is scripts/run.sh in the programs' build tree, told which
# program to run; the plain loop's runs run the plain program, as run.sh's
# line on the launch says and the study checks.
build=$(dirname "$(dirname "$binary")")
python3 "$study" --run-sh --build-dir "$build" --binary "$binary" --plain-binary "$plain_binary" \
    --checker "$checker" --values "$values" --mpirun "$mpirun" --processes 1,2 --repetitions 1 \
    --plain 2 --output-dir "$dir/runsh" > "$dir/runsh.table" 2> "$dir/runsh.progress" ||
    fail "--run-sh: the study failed: $(tail -5 "$dir/runsh.progress")"
for run in "P=1 rep 1/1|$(basename "$binary")" "P=2 rep 1/1|$(basename "$binary")" \
           "P=2 plain rep 1/1|$(basename "$plain_binary")"; do
    grep -q "${run%|*}: wall .*; run.sh ran ${run#*|}\$" "$dir/runsh.progress" ||
        fail "--run-sh: the ${run%|*} run did not run ${run#*|}: $(grep -F "${run%|*}: wall" "$dir/runsh.progress")"
done
[ "$(tail -n +2 "$dir/runsh/scaling.runs.csv" | tr -d "\r" | cut -d, -f1,6 | tr "\n" " ")" = "1,vector 2,vector 2,plain " ] ||
    fail "--run-sh: scaling.runs.csv: $(cat "$dir/runsh/scaling.runs.csv")"
# A copy of run.sh that runs the vector program whatever it is told.
case "$(basename "$(readlink -f "$(command -v "$mpirun")")")" in
    *hydra* | *mpich*) own_options="" ;;
    *) own_options="--oversubscribe$([ "$(id -u)" -eq 0 ] && echo " --allow-run-as-root")" ;;
esac
# shellcheck disable=SC2016 # $1 is the copy's own
printf '#!/bin/sh\necho "==> %s -np $1 %s %s" >&2\nexec %s -np "$1" %s %s\n' "$mpirun" "$own_options" \
    "$binary" "$mpirun" "$own_options" "$binary" > "$dir/old_run.sh"
chmod +x "$dir/old_run.sh"
python3 "$study" --run-sh "$dir/old_run.sh" --build-dir "$build" --binary "$binary" \
    --plain-binary "$plain_binary" --checker "$checker" --values "$values" --mpirun "$mpirun" \
    --processes 2 --repetitions 1 --plain 2 --output-dir "$dir/old" > /dev/null 2> "$dir/old.progress"
status=$?
if [ $status -ne 1 ] || ! grep -qxF "scaling_study: [run 2/2] P=2 plain rep 1/1: $dir/old_run.sh started $binary, not $plain_binary" \
    "$dir/old.progress"; then
    fail "a run.sh that ran the wrong program: status $status: $(tail -3 "$dir/old.progress")"
fi
[ ! -e "$dir/old/scaling.csv" ] || fail "a run.sh that ran the wrong program: a CSV was written"
# The programs of another tree than run.sh's: refused before any run.
python3 "$study" --run-sh --build-dir "$dir/elsewhere" --binary "$binary" --plain none \
    --checker "$checker" --values "$values" --mpirun "$mpirun" --processes 2 \
    --output-dir "$dir/elsewhere" > /dev/null 2> "$dir/elsewhere.progress"
status=$?
if [ $status -ne 2 ] || [ -e "$dir/elsewhere" ] ||
    ! grep -q "^scaling_study: with --run-sh, run.sh runs the programs of --build-dir" "$dir/elsewhere.progress"; then
    fail "--run-sh with a program of another tree: status $status: $(tail -3 "$dir/elsewhere.progress")"
fi
# Its own tree for Ninja where Ninja is, as run.sh configures one, so that
# run.sh's runs there only look (its run cache); the build itself is cut
# short, by a cmake that configures but builds nothing.
if command -v ninja > /dev/null; then
    mkdir "$dir/bin"
    # shellcheck disable=SC2016 # $1 and $@ are the wrapper's own
    printf '#!/bin/sh\n[ "$1" != --build ] || { echo "no build in this test" >&2; exit 1; }\nexec %s "$@"\n' \
        "$(command -v cmake)" > "$dir/bin/cmake"
    chmod +x "$dir/bin/cmake"
    PATH="$dir/bin:$PATH" python3 "$study" --run-sh --build-dir "$dir/tree" --plain none \
        --processes 2 --output-dir "$dir/tree-out" > /dev/null 2> "$dir/tree.progress"
    [ -f "$dir/tree/build.ninja" ] ||
        fail "--run-sh: the study's tree is not configured for Ninja: $(find "$dir/tree" -maxdepth 1 -printf '%f ' 2>&1)"
fi

# Results that cannot be written: standard output full or closed, a file of
# the output directory on a full device.
mkdir "$dir/full"
ln -s /dev/full "$dir/full/scaling.csv"
while IFS='|' read -r name redirection line; do
    bash -c "python3 \"\$@\" $redirection" study "$study" --binary "$binary" --checker "$checker" \
        --values "$values" --mpirun "$mpirun" --processes 1 --repetitions 1 \
        --output-dir "$dir/full" < /dev/null 2> "$dir/lost_progress"
    status=$?
    [ $status -eq 1 ] || fail "$name: the study exited with status $status, not 1"
    grep -qxF "$line" "$dir/lost_progress" || fail "$name: no line '$line'"
    ! grep -q Traceback "$dir/lost_progress" || fail "$name: a traceback instead of a line"
    cat "$dir/lost_progress" >> "$dir/progress"
done <<EOF
stdout full|> /dev/full|scaling_study: could not write the table to standard output (No space left on device); the results are incomplete
stdout closed|>&-|scaling_study: standard output is closed: the table would be lost; not starting
a file on a full device|> /dev/null|scaling_study: could not write $dir/full/scaling.csv (No space left on device); the results are incomplete
EOF

# The files of --simulate, each with one fault: what, the platform, the launch
# costs, the measured study, the one line said.
platform() { # NAME CLUSTER_ATTRIBUTES: a platform of one cluster, line 6
    printf '%s\n' "<?xml version='1.0'?>" '<!DOCTYPE platform SYSTEM "https://simgrid.org/simgrid.dtd">' \
        '<platform version="4.1">' '  <zone id="world" routing="Full">' \
        '    <prop id="bucket_sort/launcher" value="demo"/>' \
        "    <cluster id=\"c\" prefix=\"node-\" suffix=\"\" speed=\"1Gf\" $2 bw=\"10Gbps\" lat=\"1us\"/>" \
        '  </zone>' '</platform>' > "$dir/$1.xml"
}
platform good 'radical="0-3" core="2"'
platform four 'radical="0-3" core="four"'
platform none 'core="2"'
platform range 'radical="0-x" core="2"'
platform cores 'radical="0-3" core="0"'
printf '<platform>\n<zone>\n' > "$dir/cut.xml"
header=launcher,processes,hosts,startup_seconds,finalize_seconds,forwarding_seconds,runsh_seconds
costs() { # NAME ROW: the header, a comment and the row, line 3
    printf '%s\n# a comment\n%s\n' "$header" "$2" > "$dir/$1.csv"
}
costs good 'demo,2,1,0.2,0.05,0.1,'
costs nan 'demo,2,1,nan,-7,0.1,'
costs negative 'demo,2,1,0.2,-7,0.1,'
costs infinite 'demo,2,1,0.2,0.05,inf,'
costs two 'demo,two,1,0.2,0.05,0.1,'
costs hosts 'demo,2,0,0.2,0.05,0.1,'
costs runsh 'demo,2,1,0.2,0.05,0.1,nan'
costs long 'demo,2,1,0.2,0.05,0.1,,9'
printf 'processes,hosts,startup_seconds\n2,1,0.2\n' > "$dir/nolauncher.csv"
printf 'processes,median_wall_seconds\n2,0.5\n' > "$dir/measured.csv"
printf 'processes,median_wall_seconds\n2,nan\n' > "$dir/measured-nan.csv"
printf 'processes,median_wall_seconds\n0,0.5\n' > "$dir/measured-zero.csv"
why="is not a finite number of seconds from 0"
while IFS='|' read -r what platform costs measured line; do
    rm -rf "$dir/files"
    python3 "$study" --simulate "$dir/$platform.xml" --launch-costs "$dir/$costs.csv" \
        --measured "$dir/$measured.csv" -p 2 --binary /bin/true --checker /bin/true \
        --output-dir "$dir/files" < /dev/null > "$dir/files.out" 2> "$dir/files.err"
    status=$?
    { [ $status -eq 1 ] && [ "$(cat "$dir/files.err")" = "scaling_study: $line" ]; } ||
        fail "$what: status $status, not the one line 'scaling_study: $line': $(head -3 "$dir/files.err")"
    [ ! -e "$dir/files" ] || fail "$what: the study went on to its output directory"
done <<EOF
a cost not a number|good|nan|measured|$dir/nan.csv:3: startup_seconds: 'nan' $why
a cost below 0|good|negative|measured|$dir/negative.csv:3: finalize_seconds: '-7' $why
a cost not finite|good|infinite|measured|$dir/infinite.csv:3: forwarding_seconds: 'inf' $why
run.sh's work not a number|good|runsh|measured|$dir/runsh.csv:3: runsh_seconds: 'nan' $why
processes not a number|good|two|measured|$dir/two.csv:3: processes: 'two' is not a whole number
no hosts|good|hosts|measured|$dir/hosts.csv:3: hosts: 0 is below 1
a field past the header|good|long|measured|$dir/long.csv:3: 8 fields, past the header's 7
no launcher column|good|nolauncher|measured|$dir/nolauncher.csv:1: no column launcher, finalize_seconds, forwarding_seconds
cores not a number|four|good|measured|$dir/four.xml:6: <cluster core='four'>: the cores are a whole number from 1
no cores|cores|good|measured|$dir/cores.xml:6: <cluster core='0'>: the cores are a whole number from 1
a cluster without radical|none|good|measured|$dir/none.xml:6: a <cluster> without radical, the numbers of its hosts
a radical not a range|range|good|measured|$dir/range.xml:6: radical '0-x': '0-x' is not a number or a range N-M
a platform cut short|cut|good|measured|$dir/cut.xml:3: not a platform file: no element found
a measured time not a number|good|good|measured-nan|$dir/measured-nan.csv:2: median_wall_seconds: 'nan' $why
a measured P of 0|good|good|measured-zero|$dir/measured-zero.csv:2: processes: 0 is below 1
EOF

# Every platform of platforms/ is well-formed XML that the study's reader
# takes, with hosts and a launcher; the page's commands on the template, by
# the name they give it, find it from anywhere and fit on it. No simulation.
(cd "$dir" && /usr/bin/python3 - "$(dirname "$study")" > "$dir/platforms" 2>&1) <<'PY' ||
import glob, os, re, sys
import xml.etree.ElementTree as tree
sys.path.insert(0, sys.argv[1])
import simulation

root = os.path.dirname(os.path.abspath(sys.argv[1]))
files = sorted(glob.glob(os.path.join(root, "platforms", "*.xml")))
assert len(files) >= 5, "only %d platforms" % len(files)
for path in files:
    try:
        tree.parse(path)
    except tree.ParseError as error:
        sys.exit("%s: not well-formed: %s" % (path, error))
    hosts, launcher = simulation.platform_slots(path)
    assert hosts and launcher, "%s: hosts %d, launcher %r" % (path, len(hosts), launcher)
template = os.path.join(root, "platforms", "my-cluster.xml")
for name in ("my-cluster", "my-cluster.xml"):
    assert simulation.platform_path(name) == template, "%r: %s" % (name, simulation.platform_path(name))
slots = sum(cores for _, cores in simulation.platform_slots(template)[0])
pages = [os.path.join(root, "README.md")] + glob.glob(os.path.join(root, "docs", "*.md"))
commands = [(page, line) for page in pages for line in open(page)
            if re.search(r"--simulate (platforms/)?my-cluster", line)]
assert commands, "no page shows the study on the template"
for page, line in commands:
    counts = re.search(r" -p ([0-9,]+)", line)
    if counts:
        largest = max(int(p) for p in counts.group(1).split(","))
        assert largest <= slots, "%s: %s: P = %d on the template's %d cores" % (
            os.path.basename(page), line.strip(), largest, slots)
print("%d platforms read; the template holds %d ranks" % (len(files), slots))
PY
    fail "platforms: $(cat "$dir/platforms")"

if [ $failed -ne 0 ]; then
    echo "--- table"; cat "$dir/table"; echo "--- progress"; cat "$dir/progress" "$dir/bad_progress"
    exit 1
fi
echo "scaling study: table, CSV and plot for P=1,2 and the plain loop at P=2; an unsound run stops it; lost results are named; faulty input files named by line"
