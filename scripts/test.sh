#!/usr/bin/env bash
# Installs what is missing, builds and runs every test.
# Usage: scripts/test.sh [preset]   (default: ci, with AddressSanitizer and UndefinedBehaviorSanitizer)
# TLR_JOBS limits the parallel compile and test jobs (default: every core).
set -euo pipefail

PRESET="${1:-ci}"
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

bash scripts/setup.sh "$PRESET"

JOBS="${TLR_JOBS:-$(nproc)}"
echo "test: building the '$PRESET' preset with $JOBS jobs..."
cmake --build --preset "$PRESET" -j "$JOBS"

export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=0"
export LSAN_OPTIONS="suppressions=$ROOT/.ci/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

# Services the tests use (secure storage, printing) are started for this run only.
# The 100 000-product end-to-end run (label large_catalogue) takes about a minute under the sanitizers (alone; more
# beside the other tests; it prints the time of each of its steps); `ctest -LE large_catalogue` leaves it out of a quick run. The marketplace sweeps (each section's answers
# rewritten member by member) take minutes per section under the sanitizers: a test's limit is 20 minutes. The walk
# through every page of the program (label every_page) runs one program per language and window size, each a minute
# or two (more under the sanitizers); `ctest -LE every_page` leaves it out.
exec bash scripts/with-services.sh ctest --test-dir "build/$PRESET" --output-on-failure -j "$JOBS" --timeout 1200
