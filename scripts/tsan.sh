#!/usr/bin/env bash
# Builds a ThreadSanitizer tree (build/tsan) and runs tests against it. Not
# part of CI: the build is a second full build and the suite runs several
# times slower than under ASan.
#   scripts/tsan.sh [ctest arguments...]   the unit tests and the end-to-end
#                                           suite, e.g. scripts/tsan.sh -R core_test;
#                                           the end-to-end files start once the
#                                           programs they start are built
#   scripts/tsan.sh --e2e [ctest arguments...]
#                                           only the end-to-end suite: builds
#                                           only the programs it starts
#   scripts/tsan.sh --runtime               only the runtime's tests where
#                                           several threads meet, five rounds
# The tests run side by side as in CI (JOBS, default one per core); the build
# uses BUILD_JOBS threads (default one per core; links are memory-heavy).
# Reports go to build/tsan/reports/ (one file per process that raced, named
# after the process id), not to stderr: the end-to-end tests never read the
# host's stderr, and a pipe full of reports would stop the host. Any report
# left there after the suppressions in scripts/tsan.supp fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
runtime_only=false
e2e_only=false
if [ "${1:-}" = "--runtime" ]; then
  runtime_only=true
  shift
elif [ "${1:-}" = "--e2e" ]; then
  e2e_only=true
  shift
fi
build_jobs=${BUILD_JOBS:-$(nproc)}
test_jobs=${JOBS:-$(nproc)}
$runtime_only || bash scripts/install-deps.sh --tests
# The TSan tree's test programs each carry the whole program's debug
# information: compressed, the tree needs about a third of the disk.
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZOLVET_SANITIZE=thread -DZOLVET_GUI=OFF \
  -DCMAKE_EXE_LINKER_FLAGS=-Wl,--compress-debug-sections=zlib >/dev/null
reports=$PWD/build/tsan/reports
rm -rf "$reports"
mkdir -p "$reports"
# history_size=4 keeps the older side of a race visible in long runs.
export TSAN_OPTIONS="suppressions=$PWD/scripts/tsan.supp log_path=$reports/tsan second_deadlock_stack=1 history_size=4 halt_on_error=0"
status=0
# The programs the end-to-end tests start: the host, the MCP bridge and the
# gRPC reflection server of the gRPC tests.
e2e_programs=(zolvet-host zolvet-mcp-bridge grpc-reflection-server)
if $runtime_only; then
  # Races of awaitables stopped from outside (a scope task registered and
  # unregistered at once), the exit step's cancellation and the pools that
  # grow and shrink.
  cmake --build build/tsan -j "$build_jobs" --target core_test
  for round in 1 2 3 4 5; do
    build/tsan/tests/core/core_test --gtest_filter='Runtime.*' || status=$?
  done
elif $e2e_only; then
  cmake --build build/tsan -j "$build_jobs" --target "${e2e_programs[@]}"
  (cd build/tsan && ctest --output-on-failure -L e2e -j "$test_jobs" --timeout 3600 "$@") || status=$?
else
  # The end-to-end files are the long part of the run: they start as soon as
  # the programs they start are built, while the unit tests are built and
  # then run beside them. Their output goes to build/tsan/ctest-e2e.txt
  # (shown at the end) so that the two runs' lines do not mix.
  cmake --build build/tsan -j "$build_jobs" --target "${e2e_programs[@]}"
  (cd build/tsan && exec ctest --output-on-failure -L e2e -j "$test_jobs" --timeout 3600 "$@" \
     >ctest-e2e.txt 2>&1) &
  e2e_run=$!
  echo "end-to-end tests started (output: build/tsan/ctest-e2e.txt)"
  cmake --build build/tsan -j "$build_jobs" || status=$?
  if [ "$status" -eq 0 ]; then
    (cd build/tsan && ctest --output-on-failure -LE e2e -j "$test_jobs" --timeout 3600 "$@") || status=$?
  fi
  e2e_status=0
  wait "$e2e_run" || e2e_status=$?
  cat build/tsan/ctest-e2e.txt
  [ "$e2e_status" -eq 0 ] || status=$e2e_status
fi
shopt -s nullglob
found=("$reports"/tsan.*)
if [ ${#found[@]} -gt 0 ]; then
  echo "ThreadSanitizer reports in ${#found[@]} process(es):"
  grep -h '^SUMMARY: ThreadSanitizer' "${found[@]}" | sort | uniq -c | sort -rn | head -n 40
  echo "(full reports: $reports)"
  status=1
fi
exit "$status"
