#!/bin/bash
# check_output as users call it: on a file or on standard input, one line,
# and the exit status that scripts go by (0 sound, 1 fault, 2 usage); and on
# a real job of 4 ranks, the faults found on such a job's bytes.
# usage: test_check_output_cli.sh CHECKER BINARY VALUE_COUNT MPIRUN [MPI]  (MPI: openmpi, the default, or mpich)
set -u
checker=$1 binary=$2 values=$3 mpirun=$4 mpi=${5:-openmpi}
dir=$(mktemp -d "${TMPDIR:-/tmp}/check_output_cli.XXXXXX")
trap 'rm -rf "$dir"' EXIT
failed=0

# expect STATUS PATTERN COMMAND...: the exit status and the one line printed.
expect() {
    local want=$1 pattern=$2
    shift 2
    "$@" > "$dir/out" 2> "$dir/err"
    local status=$?
    if [ $status -ne "$want" ]; then
        echo "FAIL: $* exited with $status, not $want"; cat "$dir/out" "$dir/err"; failed=1
    elif [ -n "$pattern" ] && { [ "$(wc -l < "$dir/out")" -ne 1 ] || ! grep -Eq "$pattern" "$dir/out"; }; then
        echo "FAIL: $* printed, not one line matching '$pattern':"; cat "$dir/out"; failed=1
    fi
}

# A job of one, started without mpirun.
"$binary" > "$dir/run" || { echo "FAIL: $binary did not run"; exit 1; }
head -c -30 "$dir/run" > "$dir/cut"

expect 0 "^ok: 1 ranks, $values values, total [0-9]+\.[0-9]{6} s$" "$checker" --values "$values" "$dir/run"
expect 0 "^ok: 1 ranks" "$checker" "--values=$values" - < "$dir/run"
expect 0 "^ok: 1 ranks" sh -c "cat '$dir/run' | '$checker' --values $values"
expect 0 "^ok: 1 ranks" "$checker" --ranks 1 --values "$values" "$dir/run"
expect 1 "^fault: no summary line for rank 1 of a job of 2 ranks$" "$checker" --ranks=2 --values "$values" "$dir/run"
expect 1 "^fault: .*cut short" "$checker" --values "$values" "$dir/cut"
expect 1 "^fault: the listing before sorting holds $values values, not 1000000$" "$checker" "$dir/run"
expect 1 "^fault: no report" "$checker" /dev/null
expect 2 "" "$checker" --values "$values" "$dir/absent"
# A read error and a verdict that cannot be written are no verdict: 2, and
# one line on standard error.
said() {
    if [ "$(wc -l < "$dir/err")" -ne 1 ] || ! grep -Eq "$1" "$dir/err"; then
        echo "FAIL: standard error is not one line matching '$1':"; cat "$dir/err"; failed=1
    fi
}
expect 2 "" "$checker" --values "$values" "$dir"
said "^check_output: cannot read $dir: Is a directory$"
[ -s "$dir/out" ] && { echo "FAIL: a verdict on a directory: $(cat "$dir/out")"; failed=1; }
expect 2 "" sh -c "'$checker' --values $values '$dir/run' > /dev/full"
said "^check_output: cannot write the verdict to standard output: No space left on device$"
expect 2 "" sh -c "'$checker' --values $values '$dir/cut' > /dev/full"
said "^check_output: cannot write the verdict to standard output: "
expect 2 "" sh -c "yes | '$checker' --ranks 4 > /dev/full"
said "^check_output: cannot write the verdict to standard output: "
expect 2 "" "$checker" --values 0 "$dir/run"
expect 2 "" "$checker" --values 12x "$dir/run"
expect 2 "" "$checker" --values
expect 2 "" "$checker" --ranks -1 "$dir/run"
expect 1 "^fault: no summary line for rank 1 of a job of 65536 ranks$" "$checker" --ranks 65536 --values "$values" "$dir/run"
expect 2 "" "$checker" --ranks 2147483648 "$dir/run"
expect 2 "" "$checker" --bogus "$dir/run"
expect 2 "" "$checker" "$dir/run" "$dir/run"
# Endless input: reading stops past the longest output a job of the given
# size prints, with one line and status 1, for no job prints more; without
# the size, any job's (beyond memory), and running out of memory is a read
# error (2) and no crash. Under an address-space limit, which ASan's
# shadow memory does not fit in.
too_long="^fault: the output goes on past [0-9]+ bytes, the longest output of a job of "
endless_newlines="tr '\\0' '\\n' < /dev/zero"
if ldd "$checker" 2>/dev/null | grep -q libasan; then
    expect 1 "${too_long}30000 ranks on 1000000 values$" bash -c "head -c 100M /dev/zero | tr '\\0' '\\n' | '$checker' --ranks 30000"
else
    expect 1 "${too_long}30000 ranks on 1000000 values$" \
        bash -c "ulimit -v 400000; head -c 100M /dev/zero | tr '\\0' '\\n' | '$checker' --ranks 30000"
    expect 1 "${too_long}4 ranks on 1000000 values$" bash -c "ulimit -v 400000; yes | '$checker' --ranks 4"
    expect 2 "" bash -c "ulimit -v 400000; $endless_newlines | '$checker' --values 2000000000"
    said "^check_output: out of memory"
fi
# Past 20,000 ranks, where most ranges are empty: a sound output of 30,000
# ranks made without running them, and the same with one line lost.
if command -v python3 > /dev/null; then
    python3 "$(dirname "$0")/synthetic_output.py" 20000 30000 > "$dir/ranks30000"
    expect 0 "^ok: 30000 ranks, 20000 values, total " "$checker" --values 20000 --ranks 30000 "$dir/ranks30000"
    python3 -c 'import re, sys; sys.stdout.write(re.sub(r"\n\nRANK 29999 .*\n", "", open(sys.argv[1]).read()))' \
        "$dir/ranks30000" > "$dir/lost30000"
    expect 1 "^fault: no summary line for rank 29999 of a job of 30000 ranks$" \
        "$checker" --values 20000 --ranks 30000 "$dir/lost30000"
fi
expect 0 "" "$checker" --help
grep -q "^usage: check_output" "$dir/out" || { echo "FAIL: --help shows no usage"; failed=1; }
for option in "--values N" "--values=N" "--ranks P" "--ranks=P" "-h" "--help"; do
    grep -q -- " ${option}[, ]" "$dir/out" || { echo "FAIL: --help does not name $option"; failed=1; }
done
grep -q "^Exit status: 0 sound, 1 fault, 2 usage or read error\.$" "$dir/out" ||
    { echo "FAIL: --help does not give the exit statuses"; failed=1; }

# A job of 4 ranks under mpirun, and its bytes with one fault put in each.
if [ "$mpi" = mpich ]; then
    options=(-n 4)
else
    options=(-np 4 --oversubscribe)
    [ "$(id -u)" -eq 0 ] && options+=(--allow-run-as-root)
fi
"$mpirun" "${options[@]}" "$binary" > "$dir/run4" 2> "$dir/err4" ||
    { echo "FAIL: the job of 4 ranks failed:"; cat "$dir/err4"; exit 1; }
expect 0 "^ok: 4 ranks, $values values, total [0-9]+\.[0-9]{6} s$" "$checker" --values "$values" "$dir/run4"
expect 0 "^ok: 4 ranks" "$checker" --values "$values" --ranks 4 "$dir/run4"

# damaged NAME SED_SCRIPT: run4 edited, as $dir/NAME.
damaged() { sed "$2" "$dir/run4" > "$dir/$1"; }
count_of() { grep -ao "RANK $1 {[0-9]*-[0-9]*}\[[0-9]*" "$dir/run4" | sed 's/.*\[//'; }
# Each 2500 shows twice, once in each listing.
twice=$(tr ' ' '\n' < "$dir/run4" | grep -cx 2500)
moved=$((twice / 2)) count0=$(count_of 0) count1=$(count_of 1)
damaged border "s/^RANK 0 {0-2500}\[$count0 /RANK 0 {0-2501}[$((count0 + moved)) /;
                s/^RANK 1 {2500-5000}\[$count1 /RANK 1 {2501-5000}[$((count1 - moved)) /"
expect 1 "^fault: rank 0 \(0-2501\) should be 0-2500, the range of rank 0 in a job of 4 ranks" \
    "$checker" --values "$values" "$dir/border"
{ cat "$dir/run4"; printf '\n\nRANK 4 {10000-10000}[0 numbers]\n'; } > "$dir/extra"
expect 1 "the line of rank 4 \(10000-10000\) is one too many$" "$checker" --values "$values" "$dir/extra"
# A sound output with its whole report once more: longer than a job of 4
# ranks prints, and, judged as any job, a report too many.
{ cat "$dir/run4"; sed -n '/^Before sort: $/,$p' "$dir/run4"; } > "$dir/twice"
expect 1 "${too_long}4 ranks on $values values$" "$checker" --values "$values" --ranks 4 "$dir/twice"
expect 1 "^fault: " "$checker" --values "$values" "$dir/twice"
damaged rank01 's/^RANK 1 /RANK 01 /'
expect 1 "^fault: malformed summary line at byte [0-9]+ \(found \"RANK 01 " "$checker" --values "$values" "$dir/rank01"
damaged count0 "s/^RANK 1 \(.*\)\[$count1 /RANK 1 \1[0$count1 /"
expect 1 "^fault: malformed summary line of rank 1 " "$checker" --values "$values" "$dir/count0"
damaged value0 '/^Before sort: $/{n;s/^/0/}'
expect 1 "^fault: malformed value at position 0 of the listing before sorting" "$checker" --values "$values" "$dir/value0"
damaged minus0 '/^After sort: $/{n;s/^/-0 /}'
expect 1 "^fault: malformed value at position 0 of the listing after sorting" "$checker" --values "$values" "$dir/minus0"
for total in ".404540" "00.404540" "0.40454"; do
    damaged total "s/^\(Total time spent in seconds is \).*/\1$total/"
    expect 1 "^fault: the total time \"$total\" is not in %f form$" "$checker" --values "$values" "$dir/total"
done
damaged total 's/^\(Total time spent in seconds is \).*/\1-0.000000/'
expect 1 "^fault: the total time -0.000000 is negative$" "$checker" --values "$values" "$dir/total"

[ $failed -eq 0 ] && echo "check_output: statuses and lines as documented"
exit $failed
