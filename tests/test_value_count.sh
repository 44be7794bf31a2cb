#!/bin/bash
# A build of another size (BUCKET_SORT_VALUE_COUNT): at two sizes the program
# prints exactly that many values before and after sorting, a sound output
# by the checker built beside it, whose --values defaults to that size and
# whose --help says so; the configure says the size; a size that is no whole
# number in int's range stops the configure; scripts/run.sh and an install
# refuse such a tree.
# usage: test_value_count.sh CMAKE SOURCE_DIR GENERATOR MPI_CXX MPIEXEC MPI
set -u
cmake=$1 source_dir=$2 generator=$3 mpi_cxx=$4 mpiexec=$5 mpi=$6
dir=$(mktemp -d "${TMPDIR:-/tmp}/value_count_test.XXXXXX")
trap 'rm -rf "$dir"' EXIT
failed=0
fail() { echo "FAIL: $*"; failed=1; }
build=$dir/build

configure() {
    "$cmake" -S "$source_dir" -B "$build" -G "$generator" -DCMAKE_BUILD_TYPE=Release \
        -DMPI_CXX_COMPILER="$mpi_cxx" -DBUCKET_SORT_BUILD_TESTS=OFF \
        -DBUCKET_SORT_BUILD_BENCHMARKS=OFF "$@" > "$dir/configure.log" 2>&1
}

options=(-np 3)
[ "$mpi" = openmpi ] && options+=(--oversubscribe)
[ "$mpi" = openmpi ] && [ "$(id -u)" -eq 0 ] && options+=(--allow-run-as-root)
for values in 3000 7; do
    configure -DBUCKET_SORT_VALUE_COUNT=$values ||
        { cat "$dir/configure.log"; fail "configure at $values values"; exit 1; }
    grep -q "^-- bucket_sort: a data set of $values values, not the default 1000000" \
        "$dir/configure.log" || fail "$values values: the configure does not say the size"
    "$cmake" --build "$build" --parallel 4 --target bucket_sort check_output \
        > "$dir/build.log" 2>&1 || { tail -20 "$dir/build.log"; fail "build at $values"; exit 1; }
    # Both listings of a job of one (no other rank's line between its
    # values), value by value.
    "$build/src/bucket_sort" > "$dir/one" 2> "$dir/err" ||
        { cat "$dir/err"; fail "$values values: the job of one failed"; continue; }
    for heading in "Before sort: " "After sort: "; do
        listed=$(grep -A1 -x -F "$heading" "$dir/one" | tail -1 | wc -w)
        [ "$listed" -eq "$values" ] || fail "$values values: '$heading' lists $listed"
    done
    grep -qx "RANK 0 {0-10000}\[$values numbers\]" "$dir/one" ||
        fail "$values values: no summary line of $values numbers"
    "$mpiexec" "${options[@]}" "$build/src/bucket_sort" > "$dir/out" 2> "$dir/err" ||
        { cat "$dir/err"; fail "$values values: the job failed"; continue; }
    said=$("$build/tools/check_output" --ranks 3 "$dir/out")
    [[ "$said" == "ok: 3 ranks, $values values, total "* ]] || fail "$values values: $said"
    "$build/tools/check_output" --help | grep -q -- "the data set's size (default $values)" ||
        fail "$values values: check_output --help does not give the size"
    BUILD_DIR=$build BUCKET_SORT_MPI=$mpi "$source_dir/scripts/run.sh" 1 > /dev/null 2> "$dir/run_sh_err"
    status=$?
    { [ $status -eq 2 ] && grep -q "built for a data set of $values values, not 1000000" \
        "$dir/run_sh_err"; } || fail "$values values: run.sh ran it (status $status): $(cat "$dir/run_sh_err")"
done
"$cmake" --install "$build" --prefix "$dir/prefix" > "$dir/install.log" 2>&1 &&
    fail "an install of a build of 7 values went ahead"
grep -q "the installed module holds the program of 1000000" "$dir/install.log" ||
    fail "the refused install does not say why: $(tail -3 "$dir/install.log")"
[ ! -e "$dir/prefix/libexec" ] || fail "the refused install put programs in place"

for wrong in 0 12x -5 2147483648; do
    rm -rf "$build"
    configure -DBUCKET_SORT_VALUE_COUNT=$wrong && fail "a size of $wrong was configured"
    grep -q "BUCKET_SORT_VALUE_COUNT is \"$wrong\": it wants a whole number" "$dir/configure.log" ||
        fail "a size of $wrong: not said why: $(tail -3 "$dir/configure.log")"
done

[ $failed -eq 0 ] && echo "value count: exact output at 3000 and 7 values, the size said, wrong sizes refused"
exit $failed
