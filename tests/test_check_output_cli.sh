#!/bin/bash
# check_output as users call it: on a file or on standard input, one line,
# and the exit status that scripts go by (0 sound, 1 fault, 2 usage).
# usage: test_check_output_cli.sh CHECKER BINARY VALUE_COUNT
set -u
checker=$1 binary=$2 values=$3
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
expect 2 "" "$checker" --values 0 "$dir/run"
expect 2 "" "$checker" --values 12x "$dir/run"
expect 2 "" "$checker" --values
expect 2 "" "$checker" --ranks -1 "$dir/run"
expect 2 "" "$checker" --bogus "$dir/run"
expect 2 "" "$checker" "$dir/run" "$dir/run"
expect 0 "" "$checker" --help
grep -q "^usage: check_output" "$dir/out" || { echo "FAIL: --help shows no usage"; failed=1; }

[ $failed -eq 0 ] && echo "check_output: statuses and lines as documented"
exit $failed
