#!/usr/bin/env bash
# Builds the program for SimGrid's SMPI simulator in build-smpi/ (or
# $SMPI_BUILD_DIR; build-smpi-PROCESSOR/ for the other processors):
#   scripts/smpi_build.sh [PROCESSOR]   (one of src/CMakeLists.txt's modelled_processors)
# makes bucket_sort and bucket_sort_small as they are, whose sort the simulated
# clock charges at what it took on this machine, and bucket_sort_modelled and
# bucket_sort_small_modelled, whose sort it charges at the rates measured on
# the named processor (default skylake-sp; skylake-sp-shared is the same
# processor shared with other jobs, as the validation ran on it, and
# skylake-sp-dec18 another host of that model, measured quiet; epyc-f23 an AMD
# EPYC guest that reports family 23, with the slowdown of its cores sorting
# side by side measured too). Only the
# programs: smpicxx links every target as a shared object, and the tools and
# tests built that way crash when run directly, so check_output comes from
# the ordinary build.
# Run them with smpirun (see docs/simulated-clusters.md). Safe to run again.
set -euo pipefail

case "${BASH_SOURCE[0]}" in */*) ROOT_DIR="${BASH_SOURCE[0]%/*}/.." ;; *) ROOT_DIR=.. ;; esac
ROOT_DIR="$(cd "$ROOT_DIR" && pwd)"
processor="${1:-skylake-sp}"
# The measured processors, as the build lists them.
measured="$(sed -n 's/^ *set(modelled_processors \(.*\))$/\1/p' "$ROOT_DIR/src/CMakeLists.txt")"
case " $measured " in
  *" $processor "*) ;;
  *) echo "usage: $0 [${measured// /|}]" >&2; exit 2 ;;
esac
if [ "$processor" = skylake-sp ]; then
  SMPI_BUILD_DIR="${SMPI_BUILD_DIR:-$ROOT_DIR/build-smpi}"
else
  SMPI_BUILD_DIR="${SMPI_BUILD_DIR:-$ROOT_DIR/build-smpi-$processor}"
fi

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
  -DBUCKET_SORT_COST_MODEL="$processor" 2>&1)"; then
  printf '%s\n' "$log" >&2
  exit 1
fi
jobs="$(nproc 2>/dev/null || echo 2)"
[ "$jobs" -le 8 ] || jobs=8
if ! log="$(cmake --build "$SMPI_BUILD_DIR" -j "$jobs" --target bucket_sort bucket_sort_small \
  bucket_sort_modelled bucket_sort_small_modelled bucket_sort_modelled_phases \
  bucket_sort_small_modelled_phases bucket_sort_modelled_bcast bucket_sort_small_modelled_bcast 2>&1)"; then
  printf '%s\n' "$log" >&2
  exit 1
fi
echo "$SMPI_BUILD_DIR/src"
