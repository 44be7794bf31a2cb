#!/bin/bash
# A user who is not root, on a machine where nothing can be installed (a
# PATH without dpkg-query, apt-get or sudo, as on a cluster's login node that
# is not Debian): on a clean clone, scripts/run.sh 4 builds and sorts, and its
# output is exact; with the MPI's compiler wrapper taken off PATH it ends
# with one line naming what is missing, its Debian package and the module to
# load, and exit status 1.
# usage: test_unprivileged.sh SOURCE_DIR MPI
# As root the user is nobody (setpriv); otherwise the caller, who is not root.
set -u
source_dir=$1 mpi=$2
processes=4

[ -e "$source_dir/.git" ] || { echo "SKIP: $source_dir is not a git checkout to clone"; exit 77; }
dir=$(mktemp -d "${TMPDIR:-/tmp}/unprivileged_test.XXXXXX")
trap 'rm -rf "$dir"' EXIT
chmod 755 "$dir"
failed=0
fail() { echo "FAIL: $*"; failed=1; }

git clone -q --no-hardlinks "$source_dir" "$dir/clone" || { echo "FAIL: git clone"; exit 1; }
mkdir "$dir/home"
as_user=()
if [ "$(id -u)" -eq 0 ]; then
    chown -R nobody:nogroup "$dir/clone" "$dir/home"
    as_user=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
fi

source "$(dirname "$0")/path_without.sh"
never=(dpkg-query dpkg apt-get apt sudo)
path_without "$dir/tools" "${never[@]}"
path_without "$dir/no-wrapper" "${never[@]}" mpicxx mpic++ mpiCC mpicxx.openmpi mpic++.openmpi \
    mpiCC.openmpi mpicxx.mpich mpic++.mpich mpiCC.mpich
build=build
[ "$mpi" = mpich ] && build="build-mpich"

# as_user PATH COMMAND...: in the clone, as the user, with PATH alone of the
# environment's tools.
run_as_user() {
    local path=$1
    shift
    (cd "$dir/clone" && "${as_user[@]}" env -i HOME="$dir/home" PATH="$path" \
        BUCKET_SORT_MPI="$mpi" TMPDIR=/tmp "$@")
}
for name in "${never[@]}"; do
    run_as_user "$dir/tools" sh -c "command -v $name" >/dev/null && fail "$name is on the user's PATH"
done

# The wrapper off PATH: one line, status 1, nothing built.
run_as_user "$dir/no-wrapper" scripts/run.sh "$processes" >"$dir/out" 2>"$dir/err"
status=$?
echo "without the wrapper: status $status; standard error:"
cat "$dir/err"
[ "$status" -eq 1 ] || fail "status $status, not 1"
[ "$(grep -c '^run.sh:' "$dir/err")" -eq 1 ] || fail "not one run.sh: line"
line=$(grep '^run.sh:' "$dir/err")
case $mpi in openmpi) package=libopenmpi-dev ;; *) package=libmpich-dev ;; esac
for piece in "run.sh: missing: " "C++ compiler wrapper" "(Debian: $package)" "no apt-get here" "module load"; do
    [[ "$line" == *"$piece"* ]] || fail "the line does not say '$piece'"
done
[ ! -s "$dir/out" ] || fail "it wrote to standard output"
[ ! -e "$dir/clone/$build/src/bucket_sort" ] || fail "it built the program"

# With the tools: the build and an exact run.
started=$(date +%s)
run_as_user "$dir/tools" scripts/run.sh "$processes" >"$dir/out" 2>"$dir/err"
status=$?
echo "with the tools: status $status after $(( $(date +%s) - started )) s; standard error:"
cat "$dir/err"
[ "$status" -eq 0 ] || fail "status $status"
grep -q '^run.sh:' "$dir/err" && fail "a run.sh: line"
grep -qE '==> (installing|missing)' "$dir/err" && fail "it looked for packages to install"
check=$(run_as_user "$dir/tools" "$build/tools/check_output" --ranks "$processes" "$dir/out")
echo "$check"
[[ "$check" == "ok: $processes ranks, 1000000 values, total "* ]] || fail "check_output: $check"
[ "$(stat -c %U "$dir/clone/$build/src/bucket_sort")" = "$(run_as_user "$dir/tools" id -un)" ] ||
    fail "the program is not the user's own"
exit $failed
