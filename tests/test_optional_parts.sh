#!/bin/bash
# The plain CMake build with its optional packages hidden: it needs only a
# C++17 compiler, CMake and MPI, builds the program, says in one configure
# message what it left out and why, and ctest runs what was built. A package
# found missing is looked for again: OTF2 hidden from pkg-config, then its
# .pc files put where pkg-config looks, is found by the next build of the
# same tree, without a configure by hand; GoogleTest, hidden and then not, by
# the next configure.
# usage: test_optional_parts.sh CMAKE CTEST SOURCE_DIR GENERATOR MPI_CXX MPIEXEC MPI
set -u
cmake=$1 ctest=$2 source_dir=$3 generator=$4 mpi_cxx=$5 mpiexec=$6 mpi=$7

otf2_pc=$(pkg-config --variable pcfiledir otf2 2>/dev/null)
[ -n "$otf2_pc" ] || { echo "SKIP: pkg-config finds no otf2 to hide and reveal"; exit 77; }
dir=$(mktemp -d "${TMPDIR:-/tmp}/optional_parts_test.XXXXXX")
trap 'rm -rf "$dir"' EXIT
failed=0
fail() { echo "FAIL: $*"; failed=1; }
build=$dir/build
mkdir "$dir/pc"
# pkg-config reads only the empty directory.
export PKG_CONFIG_LIBDIR=$dir/pc PKG_CONFIG_PATH=

# left_out LOG: the one configure message of LOG, which must be there once.
left_out() {
    local lines
    lines=$(grep -c -- '^-- Left out: ' "$1")
    [ "$lines" -eq 1 ] || { fail "$lines 'Left out' messages in $1"; cat "$1"; }
    grep -- '^-- Left out: ' "$1"
}
# says TEXT WHAT...: TEXT holds each WHAT.
says() {
    local text=$1 piece
    shift
    for piece in "$@"; do [[ "$text" == *"$piece"* ]] || fail "'$piece' not in: $text"; done
}
lacks() {
    local text=$1 piece
    shift
    for piece in "$@"; do [[ "$text" != *"$piece"* ]] || fail "'$piece' in: $text"; done
}
configure() {
    "$cmake" -S "$source_dir" -B "$build" -G "$generator" -DCMAKE_BUILD_TYPE=Release \
        -DMPI_CXX_COMPILER="$mpi_cxx" "$@" >"$dir/configure.log" 2>&1 ||
        { cat "$dir/configure.log"; fail "configure $*"; exit 1; }
}
# True when the phase layer was built with OTF2.
traces() { nm -D --undefined-only "$build/bench/libphase_times.so" | grep -q ' OTF2_'; }

# Tests off, OTF2 hidden.
configure -DBUCKET_SORT_BUILD_TESTS=OFF
message=$(left_out "$dir/configure.log")
echo "$message"
says "$message" "the test suite (BUCKET_SORT_BUILD_TESTS is OFF)" "OTF2 (otf2.pc not found by pkg-config"
"$cmake" --build "$build" --parallel 4 --target bucket_sort check_output phase_times >"$dir/build.log" 2>&1 || { tail -20 "$dir/build.log"; fail "build"; exit 1; }
options=(-np 2)
[ "$mpi" = openmpi ] && options+=(--oversubscribe)
[ "$mpi" = openmpi ] && [ "$(id -u)" -eq 0 ] && options+=(--allow-run-as-root)
check=$("$mpiexec" "${options[@]}" "$build/src/bucket_sort" | "$build/tools/check_output" --ranks 2)
echo "$check"
[[ "$check" == "ok: 2 ranks, 1000000 values, total "* ]] || fail "the program's run: $check"
traces && fail "the phase layer was built with OTF2, hidden"
tests=$("$ctest" --test-dir "$build" 2>&1) || fail "ctest with no suite: $tests"
says "$tests" "No tests were found"

# Tests on, GoogleTest hidden too.
configure -DBUCKET_SORT_BUILD_TESTS=ON -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON
message=$(left_out "$dir/configure.log")
echo "$message"
says "$message" "GoogleTest (" "the test suite is not built" "OTF2 ("
lacks "$message" "BUCKET_SORT_BUILD_TESTS is OFF"
# scripts/test.sh on that build has no test to run, and fails, naming it.
BUCKET_SORT_MPI=$mpi BUILD_DIR=$build "$source_dir/scripts/test.sh" --quick >"$dir/test.log" 2>&1
status=$?
echo "scripts/test.sh --quick with no suite: status $status"
grep '^==> \|^test\.sh:' "$dir/test.log"
[ "$status" -eq 1 ] || fail "scripts/test.sh ran no test and exited with $status, not 1"
grep -q "all tests passed" "$dir/test.log" && fail "scripts/test.sh ran no test and says all passed"
grep -qxF "test.sh: failed: ctest, $mpi ($build/)" "$dir/test.log" ||
    fail "scripts/test.sh does not name the part that ran no test by its directory"

# OTF2 installed where pkg-config looks: the next build configures again and finds it.
cp "$otf2_pc"/otf2*.pc "$dir/pc/"
"$cmake" --build "$build" --parallel 4 --target bucket_sort check_output phase_times >"$dir/build.log" 2>&1 || { tail -20 "$dir/build.log"; fail "build"; exit 1; }
message=$(left_out "$dir/build.log")
echo "the next build: $message"
lacks "$message" "OTF2"
says "$message" "GoogleTest ("
traces || fail "the next build did not build the phase layer with OTF2"

# GoogleTest no longer hidden: the next configure builds the suite.
configure -DCMAKE_DISABLE_FIND_PACKAGE_GTest=OFF
message=$(left_out "$dir/configure.log")
echo "$message"
lacks "$message" "GoogleTest" "OTF2"
"$ctest" --test-dir "$build" -N | grep -q 'check_output_command_line' || fail "ctest lists no suite"
exit $failed
