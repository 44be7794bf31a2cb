#!/usr/bin/env bash
# Runs small jobs (the test-sized program, P = 1 and 4) with every rank under
# valgrind memcheck: scripts/memcheck.sh [BUILD_DIR]  (default: build-memcheck
# in the checkout, build-memcheck-mpich with BUCKET_SORT_MPI=mpich). Fails on
# any invalid access or use of uninitialised memory that the MPI's file in
# tests/suppressions does not name.
set -euo pipefail

USAGE="scripts/memcheck.sh [BUILD_DIR]"
case "${1:-}" in
  -h | --help)
    cat <<EOF
usage: $USAGE

Builds bucket_sort_small (RelWithDebInfo) in BUILD_DIR (default build-memcheck
in the checkout; build-memcheck-mpich with BUCKET_SORT_MPI=mpich) and runs it
at P = 1 and 4 with every rank under valgrind memcheck, leaks not checked.

Exit status:
  0  no invalid access or use of uninitialised memory that the MPI's file
     in tests/suppressions does not name
  1  valgrind found one (its logs follow on standard error), or the build failed
  2  a bad argument or BUCKET_SORT_MPI
EOF
    exit 0 ;;
  -*) echo "memcheck.sh: unknown option $1 (usage: $USAGE)" >&2; exit 2 ;;
esac
[ "$#" -le 1 ] || { echo "memcheck.sh: one build directory at most (usage: $USAGE)" >&2; exit 2; }

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
MPI="${BUCKET_SORT_MPI:-openmpi}"
case "$MPI" in
  openmpi)
    BUILD="${1:-$ROOT/build-memcheck}"
    CONFIGURE=()
    MPIRUN=(mpirun --oversubscribe)
    [ "$(id -u)" -eq 0 ] && MPIRUN+=(--allow-run-as-root)
    RANK_VARIABLE=OMPI_COMM_WORLD_RANK ;;
  mpich)
    BUILD="${1:-$ROOT/build-memcheck-mpich}"
    CONFIGURE=(-DMPI_CXX_COMPILER=mpicxx.mpich)
    MPIRUN=(mpiexec.mpich)
    RANK_VARIABLE=PMI_RANK ;;
  *) echo "memcheck.sh: BUCKET_SORT_MPI=$MPI: not openmpi or mpich" >&2; exit 2 ;;
esac
SUPPRESSIONS="$ROOT/tests/suppressions/$MPI.supp"

echo "memcheck.sh: building bucket_sort_small in $BUILD" >&2
mkdir -p "$BUILD"
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUCKET_SORT_BUILD_TESTS=OFF \
      -DBUCKET_SORT_BUILD_BENCHMARKS=OFF "${CONFIGURE[@]}" > "$BUILD/configure.log" 2>&1 ||
  { cat "$BUILD/configure.log" >&2; exit 1; }
cmake --build "$BUILD" --target bucket_sort_small --parallel "$(nproc)"

LOGS="$(mktemp -d "${TMPDIR:-/tmp}/bucket_sort_memcheck.XXXXXX")"
trap 'rm -rf "$LOGS"' EXIT

failed=0
for processes in 1 4; do
  dir="$LOGS/np$processes"
  mkdir -p "$dir"
  echo "memcheck.sh: $processes rank(s) under valgrind" >&2
  status=0
  # Leaks are not checked: the program keeps its buffers until it ends, by
  # design, and the MPIs leave their own at MPI_Finalize.
  "${MPIRUN[@]}" -np "$processes" valgrind --tool=memcheck --leak-check=no --track-origins=yes \
      --error-exitcode=99 --suppressions="$SUPPRESSIONS" \
      --log-file="$dir/rank.%q{$RANK_VARIABLE}.log" \
      "$BUILD/src/bucket_sort_small" > "$dir/stdout" || status=$?
  clean=$(grep -l "ERROR SUMMARY: 0 errors" "$dir"/rank.*.log 2>/dev/null | wc -l)
  if [ "$status" -ne 0 ] || [ "$clean" -ne "$processes" ] ||
     ! grep -q "^Total time spent in seconds is " "$dir/stdout"; then
    echo "memcheck.sh: FAILED at P=$processes (${MPIRUN[0]} exit status $status," \
         "$clean of $processes ranks clean); valgrind's logs:" >&2
    cat "$dir"/rank.*.log >&2
    failed=1
  else
    grep -h "ERROR SUMMARY" "$dir"/rank.*.log >&2
  fi
done
[ "$failed" -eq 0 ] && echo "memcheck.sh: no errors" >&2
exit "$failed"
