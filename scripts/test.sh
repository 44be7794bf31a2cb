#!/usr/bin/env bash
# Builds everything, then runs the whole test suite on each MPI
# (scripts/test.sh --help).
set -euo pipefail

test_help() {
  cat <<'EOF'
usage: scripts/test.sh [--quick]
       scripts/test.sh --help

Installs what is missing, builds, and runs the test suite: ctest on Open
MPI's build (build/), then ctest on MPICH's (build-mpich/), then, on Open
MPI, the whole tree built with Clang (build-clang/, warnings as errors) and
its unit and kernel cases and two exact jobs, the
AddressSanitizer/UndefinedBehaviorSanitizer build (scripts/sanitize.sh) and
small jobs under valgrind (scripts/memcheck.sh).
Every part runs even when one before it failed; at the end it prints each
part's wall time.

  --quick                  ctest alone, on each MPI's build
  BUCKET_SORT_MPI=openmpi  Open MPI alone (build/, or BUILD_DIR)
  BUCKET_SORT_MPI=mpich    MPICH alone (build-mpich/, or BUILD_DIR), without
                           the Clang, sanitizer and valgrind runs

As root the suite also stands up network-namespace hosts and a Slurm cluster
of its own (docs/testing.md).

Exit status:
  0  every part passed
  1  a part failed (each part's own output says which test) or ran no test
     (a build without GoogleTest has no suite), or the set-up or the build
     failed
  2  a bad argument or BUCKET_SORT_MPI
Every failure is one line on standard error starting "test.sh:".
EOF
}

fail() { printf 'test.sh: %s\n' "$*" >&2; }

QUICK=0
case "${1:-}" in
  -h | --help) test_help; exit 0 ;;
  --quick) QUICK=1 ;;
  "") ;;
  *) fail "unknown argument '$1' (usage: scripts/test.sh [--quick]; scripts/test.sh --help)"; exit 2 ;;
esac

if [ -n "${BUCKET_SORT_MPI:-}" ]; then
  case "$BUCKET_SORT_MPI" in
    openmpi | mpich) MPIS=("$BUCKET_SORT_MPI") ;;
    *) fail "BUCKET_SORT_MPI must be openmpi or mpich, not '$BUCKET_SORT_MPI'"; exit 2 ;;
  esac
else
  MPIS=(openmpi mpich)
fi

SCRIPTS="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
ROOT_DIR="${SCRIPTS%/*}"
TIMES=()
FAILED=()
# The user's build directory, for one MPI alone; setup.sh's own choice stays
# in ctest_on's subshell.
GIVEN_BUILD_DIR=""
if [ "${#MPIS[@]}" -eq 1 ]; then GIVEN_BUILD_DIR="${BUILD_DIR:-}"; fi

# part NAME COMMAND...: runs one part and notes its wall time and outcome.
part() {
  local name="$1" started status=0 ms
  shift
  printf '==> %s\n' "$name" >&2
  started="${EPOCHREALTIME/[.,]/}"
  "$@" || status=$?
  ms=$(( (${EPOCHREALTIME/[.,]/} - started) / 1000 ))
  TIMES+=("$(printf '%-40s %5d.%01d s  %s' "$name" $((ms / 1000)) $((ms % 1000 / 100)) \
    "$([ "$status" -eq 0 ] && echo passed || echo "FAILED ($status)")")")
  printf '==> %s\n' "${TIMES[-1]}" >&2
  [ "$status" -eq 0 ] || FAILED+=("$name")
}

# One MPI's set-up and ctest, in a shell of its own so that setup.sh's
# choice of MPI and build directory stays with it.
ctest_on() {
  (
    export BUCKET_SORT_MPI="$1"
    SCRIPT_NAME=test.sh
    # Each MPI in its own build directory; BUILD_DIR only for one MPI.
    if [ "${#MPIS[@]}" -gt 1 ]; then unset BUILD_DIR; fi
    source "$SCRIPTS/setup.sh"
    setup_for_tests
    cd "$BUILD_DIR"
    # A build without the suite (no GoogleTest) runs no test: that fails.
    ctest --output-on-failure --no-tests=error --parallel "$(nproc)"
  )
}

# The whole tree built with Clang on Open MPI, its warnings as errors, and a
# fast part of the suite against it: the unit and kernel cases, one exact job
# of the small program and one of the real one. CI installs clang with the
# test packages; elsewhere a machine without it skips the part.
CLANG_JOBS='^(Processes/SmallJob\.EveryRankExitsZeroAndTheOutputIsSound/P2|RealProgram\.SortsAMillionValuesOnSixteenRanks)$'
clang_on_openmpi() {
  local root="${SCRIPTS%/*}" clang
  local dir="$root/build-clang"
  if ! clang="$(command -v clang++)"; then
    case "${CI:-false}" in
      "" | false | 0)
        printf 'test.sh: the Clang part skipped: clang++ is not on PATH (Debian: clang)\n' >&2
        return 0
        ;;
    esac
    fail "clang++ is not on PATH (Debian: clang), and CI=$CI wants the Clang build"
    return 1
  fi
  local generator=()
  if command -v ninja >/dev/null 2>&1 && [ ! -f "$dir/Makefile" ]; then generator=(-G Ninja); fi
  mkdir -p "$dir"
  cmake -S "$root" -B "$dir" ${generator[@]+"${generator[@]}"} -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_CXX_COMPILER="$clang" -DCMAKE_CXX_FLAGS=-Werror > "$dir/configure.log" 2>&1 ||
    { cat "$dir/configure.log" >&2; return 1; }
  cmake --build "$dir" --parallel "$(nproc)" || return 1
  (
    cd "$dir"
    ctest --output-on-failure --parallel "$(nproc)" --label-regex '^(unit|kernels)$' &&
      ctest --output-on-failure --parallel "$(nproc)" --tests-regex "$CLANG_JOBS"
  )
}

for mpi in "${MPIS[@]}"; do
  # Named as setup.sh picks it.
  case "$mpi" in openmpi) dir=build ;; mpich) dir=build-mpich ;; esac
  if [ -n "$GIVEN_BUILD_DIR" ]; then dir="${GIVEN_BUILD_DIR%/}"; fi
  part "ctest, $mpi ($dir/)" ctest_on "$mpi"
done
if [ "$QUICK" -eq 0 ] && [[ " ${MPIS[*]} " == *" openmpi "* ]]; then
  part "Clang build and fast tests (build-clang/)" clang_on_openmpi
fi
# The sanitizer and valgrind runs are Open MPI's (tests/suppressions names
# its own reports).
# shellcheck disable=SC2031 # this script's ROOT_DIR; setup.sh's stays in ctest_on's subshell
if [ "$QUICK" -eq 0 ] && [[ " ${MPIS[*]} " == *" openmpi "* ]]; then
  part "sanitizers (build-asan/)" "$SCRIPTS/sanitize.sh" "$ROOT_DIR/build-asan"
  part "valgrind memcheck (build-memcheck/)" "$SCRIPTS/memcheck.sh" "$ROOT_DIR/build-memcheck"
fi

printf '==> wall time of each part:\n' >&2
printf '    %s\n' "${TIMES[@]}" >&2
if [ "${#FAILED[@]}" -gt 0 ]; then
  failed_parts="${FAILED[0]}"
  for name in "${FAILED[@]:1}"; do failed_parts+="; $name"; done
  fail "failed: $failed_parts"
  exit 1
fi
printf '==> all tests passed\n' >&2
