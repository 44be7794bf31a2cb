#!/usr/bin/env bash
# Builds everything, then runs the whole test suite: scripts/test.sh [ctest options...]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

setup
log "running the tests"
cd "$BUILD_DIR"
exec ctest --output-on-failure --parallel "$(nproc)" "$@"
