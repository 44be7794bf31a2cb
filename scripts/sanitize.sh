#!/usr/bin/env bash
# Builds with AddressSanitizer and UndefinedBehaviorSanitizer and runs the unit
# tests and the end-to-end tests (P = 1 to 16) on that build:
#   scripts/sanitize.sh [BUILD_DIR]        (default: build-asan in the checkout)
# Any sanitizer report ends the process that made it with a non-zero status,
# which fails its test.
set -euo pipefail

USAGE="scripts/sanitize.sh [BUILD_DIR]"
case "${1:-}" in
  -h | --help)
    cat <<EOF
usage: $USAGE

Builds the tree with AddressSanitizer and UndefinedBehaviorSanitizer in
BUILD_DIR (default build-asan in the checkout) and runs its unit and
end-to-end tests there (not the fault, multi-host, network and Slurm tests).

Exit status:
  0  the build succeeded and every test passed
  1  the configure failed
  2  a bad argument
  N  otherwise the build's or ctest's own status: a sanitizer report ends
     its process non-zero, which fails its test
EOF
    exit 0 ;;
  -*) echo "sanitize.sh: unknown option $1 (usage: $USAGE)" >&2; exit 2 ;;
esac
[ "$#" -le 1 ] || { echo "sanitize.sh: one build directory at most (usage: $USAGE)" >&2; exit 2; }

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${1:-$ROOT/build-asan}"

# detect_leaks=0: the program keeps its buffers until the process ends, by
#   design, and Open MPI leaves its own allocations at MPI_Finalize, in
#   components it has already unloaded (no symbols to suppress them by); a
#   leak report would hold nothing else.
# allocator_may_return_null=1: a failed malloc must come back as NULL, as it
#   does without the sanitizer, for the program's allocation check to act;
#   ASan's default is to abort instead.
export ASAN_OPTIONS="detect_leaks=0:allocator_may_return_null=1:abort_on_error=0:exitcode=86"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

echo "sanitize.sh: configuring and building $BUILD" >&2
# The tests are listed at build time by running them, so the options above
# must already be set here.
mkdir -p "$BUILD"
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUCKET_SORT_SANITIZE=ON \
      -DBUCKET_SORT_BUILD_BENCHMARKS=OFF > "$BUILD/configure.log" 2>&1 ||
  { cat "$BUILD/configure.log" >&2; exit 1; }
cmake --build "$BUILD" --parallel "$(nproc)"

# Not here: the fault tests (an address-space limit cannot hold ASan's shadow
# memory), and the multi-host, bad-network and Slurm tests, which test the
# launcher and the network, not memory use.
echo "sanitize.sh: running the unit and end-to-end tests" >&2
cd "$BUILD"
ctest --output-on-failure --no-tests=error --parallel "$(nproc)" --label-exclude 'faults|multi_host|bad_network|slurm' \
      --exclude-regex 'scaling_study'
