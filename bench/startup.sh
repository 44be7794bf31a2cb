#!/usr/bin/env bash
# What a run costs apart from the sort, on a built tree, from start to exit:
# an MPI program that only initialises and finalises, under Open MPI's
# defaults and under the settings scripts/run.sh picks on this machine;
# bucket_sort under plain mpirun and under scripts/run.sh; run.sh's own work
# before mpirun starts; and the checking pipe that run.sh puts between mpirun
# and the report's file. Prints hyperfine's table.
#   bench/startup.sh [P] [RUNS]       (default: P = 16, 20 runs each)
# BUILD_DIR as for scripts/run.sh. Needs hyperfine (scripts/setup.sh installs it).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$ROOT/build}"
PROCESSES="${1:-16}"
RUNS="${2:-20}"
command -v hyperfine >/dev/null || { echo "startup.sh: needs hyperfine (Debian: hyperfine)" >&2; exit 1; }
[ -x "$BUILD_DIR/src/bucket_sort" ] || { echo "startup.sh: build first (scripts/setup.sh)" >&2; exit 1; }

WORK="$(mktemp -d "${TMPDIR:-/tmp}/bucket_sort_startup.XXXXXX")"
trap 'rm -rf "$WORK"' EXIT

cat > "$WORK/empty.c" <<'EOF'
#include <mpi.h>
int main(int argc, char** argv) { MPI_Init(&argc, &argv); MPI_Finalize(); return 0; }
EOF
mpicc -O2 "$WORK/empty.c" -o "$WORK/empty"
# A stand-in for mpirun that ends at once: what is left is run.sh's own work.
mkdir "$WORK/bin"
printf '#!/bin/sh\nexit 0\n' > "$WORK/bin/mpirun"
chmod +x "$WORK/bin/mpirun"

MPIRUN="mpirun -np $PROCESSES --oversubscribe"
[ "$(id -u)" -eq 0 ] && MPIRUN="$MPIRUN --allow-run-as-root"
# What run.sh sets on this machine (scripts/run.sh prints it as it starts).
LOCAL="OMPI_MCA_pml=ob1 OMPI_MCA_btl=self,vader"
[ "$PROCESSES" -gt 2 ] && LOCAL="$LOCAL OMPI_MCA_hwloc_base_binding_policy=numa:overload-allowed,if-supported"
RUN="env BUILD_DIR=$BUILD_DIR $ROOT/scripts/run.sh $PROCESSES"
PROGRAM="$BUILD_DIR/src/bucket_sort"
REPORT="$WORK/report.txt"

grep -m1 "model name" /proc/cpuinfo >&2 || true
echo "P = $PROCESSES, $(nproc) usable CPUs, $RUNS runs each, build in $BUILD_DIR" \
  "($(if [ -f "$BUILD_DIR/build.ninja" ]; then echo Ninja; else echo Makefiles; fi))" >&2
hyperfine --shell=bash --warmup 2 --runs "$RUNS" --style basic \
  --export-markdown "$WORK/table.md" \
  -n "empty program, Open MPI's defaults" "$MPIRUN $WORK/empty" \
  -n "empty program, run.sh's settings" "$LOCAL $MPIRUN $WORK/empty" \
  -n "bucket_sort > file, Open MPI's defaults" "$MPIRUN $PROGRAM > $REPORT" \
  -n "bucket_sort > file, run.sh's settings" "$LOCAL $MPIRUN $PROGRAM > $REPORT" \
  -n "bucket_sort | cat > file, run.sh's settings" "set -o pipefail; $LOCAL $MPIRUN $PROGRAM | cat > $REPORT" \
  -n "scripts/run.sh > file" "$RUN > $REPORT 2>/dev/null" \
  -n "run.sh's own work (mpirun stand-in)" "PATH=$WORK/bin:\$PATH $RUN > $REPORT 2>/dev/null" \
  > /dev/null
cat "$WORK/table.md"
