#!/usr/bin/env bash
# Builds everything, then sorts with P processes: scripts/run.sh [P] [mpirun options...]
# The report is about 10 MB: redirect it, e.g. scripts/run.sh 4 > run.txt
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

PROCESSES="${1:-4}"
shift || true
if ! [[ "$PROCESSES" =~ ^[1-9][0-9]*$ ]]; then
  log "usage: scripts/run.sh [P] [mpirun options...]   (P: number of processes, default 4)"
  exit 2
fi

setup_for_run
mpirun_options "$PROCESSES"
log "mpirun -np $PROCESSES ${MPIRUN_OPTIONS[*]} $* $BUILD_DIR/src/bucket_sort"
exec mpirun -np "$PROCESSES" "${MPIRUN_OPTIONS[@]}" "$@" "$BUILD_DIR/src/bucket_sort"
