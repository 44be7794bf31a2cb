#!/bin/bash
# The scaling study, one short run for P = 1 and 2 on the test-sized build and
# one of its plain-loop build at P = 2: the table and the CSV hold a row for
# each P, the plain loop's figures at P = 2 only, and the plot is written; a
# run whose output the checker rejects stops the study; --wrap and the
# launcher options after -- reach the launcher; and a result that cannot be
# written is a non-zero exit that names it.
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
[ -s "$png" ] && [ "$(head -c 4 "$png" | tail -c 3)" = "PNG" ] || fail "no PNG at $png"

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

if [ $failed -ne 0 ]; then
    echo "--- table"; cat "$dir/table"; echo "--- progress"; cat "$dir/progress" "$dir/bad_progress"
    exit 1
fi
echo "scaling study: table, CSV and plot for P=1,2 and the plain loop at P=2; an unsound run stops it; lost results are named"
