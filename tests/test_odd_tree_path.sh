#!/bin/bash
# scripts/run.sh in a tree whose path holds a space, a dollar sign and a
# non-ASCII letter, as a user's may: the first run configures, builds and
# sorts; the run cache lists the tree's files, the CMake files of the
# configure among them, so that it holds for the next run and not past an
# edit of src/CMakeLists.txt, after which the next run rebuilds and runs the
# new program. And in a tree whose path holds a quote too, which Ninja 1.11
# cannot follow in its compiler's list of headers: a header edited there is
# built into the next run's program all the same.
# usage: test_odd_tree_path.sh SOURCE_DIR MPI
set -u
source_dir=$1 mpi=$2
processes=2

git -C "$source_dir" rev-parse --git-dir >/dev/null 2>&1 ||
    { echo "SKIP: $source_dir is not a git checkout to copy"; exit 77; }
dir=$(mktemp -d "${TMPDIR:-/tmp}/odd_tree_path.XXXXXX")
trap 'rm -rf "$dir"' EXIT
failed=0
fail() { echo "FAIL: $*"; failed=1; }

parent="$dir/with space, \$dollar and é"
build=build
[ "$mpi" = mpich ] && build="build-mpich"

# copy TREE: the source tree's files as they are now, without its build
# directories, in TREE.
copy() {
    mkdir -p "$1"
    (cd "$source_dir" && git ls-files -z --cached --others --exclude-standard |
        tar --null --ignore-failed-read -T - -cf - 2>/dev/null) | tar -C "$1" -xf - ||
        { echo "FAIL: copying the tree"; exit 1; }
}
# run TREE NAME: scripts/run.sh P in TREE, its output in $dir/NAME.out and .err.
run() {
    (cd "$1" && env -u BUILD_DIR BUCKET_SORT_MPI="$mpi" scripts/run.sh "$processes") \
        >"$dir/$2.out" 2>"$dir/$2.err"
    status=$?
    echo "== $2: status $status"
    grep -v '^==> .*-np ' "$dir/$2.err"
    [ "$status" -eq 0 ] || fail "$2: status $status"
}
# judged TREE NAME VALUES: the checker's verdict on run NAME, a job of VALUES values.
judged() {
    local verdict
    verdict=$("$1/$build/tools/check_output" --ranks "$processes" --values "$3" "$dir/$2.out")
    echo "$2: $verdict"
    [[ "$verdict" == "ok: $processes ranks, $3 values, "* ]] || fail "$2: $verdict"
}
built() { grep -q '^==> building' "$dir/$1.err"; }
# edit FILE FROM TO: the one line FROM of FILE becomes TO.
edit() {
    grep -qxF -- "$2" "$1" || { echo "FAIL: $1 has no line '$2' to edit"; exit 1; }
    sed -i "s/^$2\$/$3/" "$1"
}

tree="$parent/tree"
copy "$tree"
run "$tree" first
judged "$tree" first 1000000
built first || fail "the first run built nothing"
# The cache names the tree's files by their own paths.
# shellcheck source=/dev/null
inputs=$(source "$tree/$build/.run-cache" 2>/dev/null && printf '%s\n' "${RUN_CACHE_INPUTS[@]}")
for file in CMakeLists.txt src/CMakeLists.txt src/bucket_sort.cpp src/constants.h; do
    grep -qxF -- "$tree/$file" <<<"$inputs" || fail "the run cache does not list $file"
done
run "$tree" second
judged "$tree" second 1000000
built second && fail "the second run built again"
edit "$tree/src/CMakeLists.txt" "bucket_sort_program(bucket_sort bucket_sort_core)" \
    "bucket_sort_program(bucket_sort bucket_sort_core 3000)"
run "$tree" edited
judged "$tree" edited 3000
built edited || fail "the run after the edit built nothing"

quoted="$parent/tree 'quoted'"
copy "$quoted"
run "$quoted" quoted
judged "$quoted" quoted 1000000
# Once more, so that a run cache, if one were kept, would be of a run
# after the configure.
run "$quoted" quoted-again
judged "$quoted" quoted-again 1000000
edit "$quoted/src/constants.h" "#define BUCKET_SORT_VALUE_COUNT 1000000" "#define BUCKET_SORT_VALUE_COUNT 3000"
run "$quoted" quoted-header-edited
judged "$quoted" quoted-header-edited 3000

[ "$failed" -eq 0 ] && echo "run.sh: trees at odd paths build, run, and rebuild after an edit"
exit "$failed"
