#!/usr/bin/env bash
# Installs what the tests need, builds once with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test (unit and end-to-end).
#   scripts/test.sh [ctest arguments...]     e.g. scripts/test.sh -L e2e
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --tests
bash scripts/build.sh asan >/dev/null
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:halt_on_error=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# The whole suite (no ctest arguments) also runs every fuzz target for a
# bounded time; a crash or a failed property fails the run.
if [ $# -eq 0 ]; then
  bash scripts/fuzz.sh "${ZOLVET_FUZZ_SECONDS:-20}"
fi
cd build/asan
ctest --output-on-failure -j "$(nproc)" --timeout 1800 "$@"
