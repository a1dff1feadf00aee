#!/usr/bin/env bash
# Installs what the tests need, builds once with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test (unit and end-to-end).
#   scripts/test.sh [ctest arguments...]     e.g. scripts/test.sh -L e2e
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --tests
# Raw file, process, text, decoding and signal calls stay with their owners
# (scripts/owners.toml lists every other call site): checked before the
# build, which it does not need (a fresh machine gets Python just above).
/usr/bin/python3 scripts/check_owners.py
bash scripts/build.sh asan >/dev/null
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:halt_on_error=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# The whole suite (no ctest arguments) also runs every fuzz target for a
# bounded time; a crash or a failed property fails the run. The targets share
# a fixed budget of CPU seconds (ZOLVET_FUZZ_TOTAL, default 480; they run on
# half the cores side by side, so two minutes on an 8-core runner), and adding
# a target does not lengthen the run; ZOLVET_FUZZ_SECONDS instead gives every
# target that many seconds.
if [ $# -eq 0 ]; then
  if [ -n "${ZOLVET_FUZZ_SECONDS:-}" ]; then
    bash scripts/fuzz.sh "$ZOLVET_FUZZ_SECONDS"
  else
    bash scripts/fuzz.sh --total "${ZOLVET_FUZZ_TOTAL:-480}"
  fi
fi
cd build/asan
rm -rf e2e-reports
set +e
ctest --output-on-failure -j "$(nproc)" --timeout 1800 "$@" 2>&1 | tee ctest-output.txt
status=${PIPESTATUS[0]}
set -e
/usr/bin/python3 ../../scripts/slowest_tests.py ctest-output.txt e2e-reports 20 || true
exit "$status"
