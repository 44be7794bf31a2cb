#!/bin/bash
# Every script under scripts/, found by listing the directory, answers --help
# with a usage line on standard output and status 0, says nothing on standard
# error, and makes nothing: no build directory, no file where it ran.
# usage: test_script_help.sh SOURCE_DIR
set -u
root=$1
dir=$(mktemp -d "${TMPDIR:-/tmp}/script_help_test.XXXXXX")
trap 'rm -rf "$dir"' EXIT
failed=0
fail() { echo "FAIL: $*"; failed=1; }

mapfile -t scripts < <(cd "$root" && find scripts -type f | sort)
# A listing that found (almost) nothing would pass every check below.
[ "${#scripts[@]}" -ge 8 ] || fail "only ${#scripts[@]} scripts under $root/scripts"
for script in "${scripts[@]}"; do
    mkdir "$dir/cwd"
    (cd "$dir/cwd" && BUILD_DIR="$dir/cwd/build" SMPI_BUILD_DIR="$dir/cwd/build-smpi" \
        timeout 60 "$root/$script" --help < /dev/null > "$dir/out" 2> "$dir/err")
    status=$?
    [ $status -eq 0 ] || fail "$script --help: status $status: $(head -3 "$dir/err")"
    grep -q '^usage: ' "$dir/out" || fail "$script --help: no line starting 'usage: ': $(head -3 "$dir/out")"
    [ ! -s "$dir/err" ] || fail "$script --help: said on standard error: $(head -3 "$dir/err")"
    made=$(find "$dir/cwd" -mindepth 1 -maxdepth 1 -printf '%f ')
    [ -z "$made" ] || fail "$script --help: made $made"
    rm -rf "$dir/cwd"
done
[ $failed -eq 0 ] || exit 1
echo "--help: status 0 and a usage line from each of ${#scripts[@]} scripts: ${scripts[*]}"
