#!/usr/bin/env bash
# Builds everything, then runs the whole test suite:
#   scripts/test.sh            ctest, then the sanitizer build and valgrind
#   scripts/test.sh --quick    ctest alone
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

QUICK=0
if [ "${1:-}" = "--quick" ]; then QUICK=1; fi

setup_for_tests
log "running the tests"
(cd "$BUILD_DIR" && ctest --output-on-failure --parallel "$(nproc)")
if [ "$QUICK" -eq 1 ]; then exit 0; fi

log "AddressSanitizer and UndefinedBehaviorSanitizer build"
"$ROOT_DIR/scripts/sanitize.sh" "$ROOT_DIR/build-asan"
log "valgrind memcheck of small jobs"
"$ROOT_DIR/scripts/memcheck.sh" "$ROOT_DIR/build-memcheck"
log "all tests passed"
