#!/usr/bin/env bash
# Builds the program for SimGrid's SMPI simulator:
#   scripts/smpi_build.sh        (in build-smpi/, or in $SMPI_BUILD_DIR)
# makes bucket_sort and bucket_sort_small as they are, whose sort the simulated
# clock charges at what it took on this machine, and bucket_sort_modelled and
# bucket_sort_small_modelled (and their _phases and _bcast variants for the
# scaling study), whose sort it charges at the rates of the processor that
# BUCKET_SORT_PROCESSOR names when they run: a name of processors/ (zen3,
# epyc-f23, ...) or a processor file. One
# build serves every processor. Only the programs: smpicxx links every target
# as a shared object, and the tools and tests built that way crash when run
# directly, so check_output comes from the ordinary build. Linked with
# -Bsymbolic-functions, so that the phase layer's MPI functions are the
# program's own also when SMPI loads one copy of it for all ranks.
# Run them with smpirun (see docs/simulated-clusters.md). Safe to run again;
# prints the directory of the programs. BUCKET_SORT_VALUE_COUNT=N builds them
# for a data set of N values (give the tree its own SMPI_BUILD_DIR), and
# SMPI_BUILD_TARGETS="T ..." builds only those.
set -euo pipefail

case "${BASH_SOURCE[0]}" in */*) ROOT_DIR="${BASH_SOURCE[0]%/*}/.." ;; *) ROOT_DIR=.. ;; esac
ROOT_DIR="$(cd "$ROOT_DIR" && pwd)"
case "${1:-}" in
  "") ;;
  -h|--help) printf 'usage: scripts/smpi_build.sh\n\n'; sed -n '2,18p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
  *) echo "usage: $0   (no arguments; the processor is named when the programs run, by BUCKET_SORT_PROCESSOR)" >&2; exit 2 ;;
esac
SMPI_BUILD_DIR="${SMPI_BUILD_DIR:-$ROOT_DIR/build-smpi}"

if ! command -v smpicxx >/dev/null 2>&1 || ! command -v smpirun >/dev/null 2>&1; then
  echo "smpi_build.sh: smpicxx and smpirun not found; install libsimgrid-dev (scripts/setup.sh does)" >&2
  exit 1
fi

generator=()
[ -e "$SMPI_BUILD_DIR/CMakeCache.txt" ] || generator=(-G Ninja)
command -v ninja >/dev/null 2>&1 || generator=()
# Quietly when all is well; cmake's own words when it is not.
if ! log="$(cmake -S "$ROOT_DIR" -B "$SMPI_BUILD_DIR" ${generator[@]+"${generator[@]}"} \
  -DCMAKE_CXX_COMPILER=smpicxx -DCMAKE_BUILD_TYPE=Release \
  -DBUCKET_SORT_BUILD_TESTS=OFF -DBUCKET_SORT_BUILD_BENCHMARKS=OFF \
  -DBUCKET_SORT_COST_MODEL=ON -DCMAKE_EXE_LINKER_FLAGS=-Wl,-Bsymbolic-functions \
  -DBUCKET_SORT_VALUE_COUNT="${BUCKET_SORT_VALUE_COUNT:-1000000}" 2>&1)"; then
  printf '%s\n' "$log" >&2
  exit 1
fi
jobs="$(nproc 2>/dev/null || echo 2)"
[ "$jobs" -le 8 ] || jobs=8
targets=(bucket_sort bucket_sort_small bucket_sort_modelled bucket_sort_small_modelled
  bucket_sort_modelled_phases bucket_sort_small_modelled_phases bucket_sort_modelled_bcast
  bucket_sort_small_modelled_bcast)
[ -z "${SMPI_BUILD_TARGETS:-}" ] || read -r -a targets <<< "$SMPI_BUILD_TARGETS"
if ! log="$(cmake --build "$SMPI_BUILD_DIR" -j "$jobs" --target "${targets[@]}" 2>&1)"; then
  printf '%s\n' "$log" >&2
  exit 1
fi
echo "$SMPI_BUILD_DIR/src"
