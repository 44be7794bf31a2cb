#!/usr/bin/env bash
# Runs small jobs (the test-sized program, P = 1 and 4) with every rank under
# valgrind memcheck: scripts/memcheck.sh [BUILD_DIR]  (default: build-memcheck
# in the checkout). Fails on any invalid access or use of uninitialised memory
# that tests/suppressions/openmpi.supp does not name.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${1:-$ROOT/build-memcheck}"
SUPPRESSIONS="$ROOT/tests/suppressions/openmpi.supp"

echo "memcheck.sh: building bucket_sort_small in $BUILD" >&2
mkdir -p "$BUILD"
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUCKET_SORT_BUILD_TESTS=OFF \
      -DBUCKET_SORT_BUILD_BENCHMARKS=OFF > "$BUILD/configure.log" 2>&1 ||
  { cat "$BUILD/configure.log" >&2; exit 1; }
cmake --build "$BUILD" --target bucket_sort_small --parallel "$(nproc)"

MPIRUN=(mpirun --oversubscribe)
[ "$(id -u)" -eq 0 ] && MPIRUN+=(--allow-run-as-root)

LOGS="$(mktemp -d "${TMPDIR:-/tmp}/bucket_sort_memcheck.XXXXXX")"
trap 'rm -rf "$LOGS"' EXIT

failed=0
for processes in 1 4; do
  dir="$LOGS/np$processes"
  mkdir -p "$dir"
  echo "memcheck.sh: $processes rank(s) under valgrind" >&2
  status=0
  # Leaks are not checked: the program keeps its buffers until it ends, by
  # design, and Open MPI leaves its own at MPI_Finalize.
  "${MPIRUN[@]}" -np "$processes" valgrind --tool=memcheck --leak-check=no --track-origins=yes \
      --error-exitcode=99 --suppressions="$SUPPRESSIONS" \
      --log-file="$dir/rank.%q{OMPI_COMM_WORLD_RANK}.log" \
      "$BUILD/src/bucket_sort_small" > "$dir/stdout" || status=$?
  clean=$(grep -l "ERROR SUMMARY: 0 errors" "$dir"/rank.*.log 2>/dev/null | wc -l)
  if [ "$status" -ne 0 ] || [ "$clean" -ne "$processes" ] ||
     ! grep -q "^Total time spent in seconds is " "$dir/stdout"; then
    echo "memcheck.sh: FAILED at P=$processes (mpirun exit status $status," \
         "$clean of $processes ranks clean); valgrind's logs:" >&2
    cat "$dir"/rank.*.log >&2
    failed=1
  else
    grep -h "ERROR SUMMARY" "$dir"/rank.*.log >&2
  fi
done
[ "$failed" -eq 0 ] && echo "memcheck.sh: no errors" >&2
exit "$failed"
