#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer) into build/fuzz and runs each one for a
# bounded time on a copy of its seed corpus in fuzz/corpus/<name>.
#   scripts/fuzz.sh [seconds per target, default 20] [target ...]
# A crash or a failed property ends the run with status 1; the input that
# found it is left in build/fuzz/findings/<name>/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
shift || true
CC=clang-14 CXX=clang++-14 cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZOLVET_FUZZ=ON -DZOLVET_TESTS=OFF -DZOLVET_GUI=OFF >/dev/null
if ! cmake --build build/fuzz -j "$(nproc)" --target fuzzers >build/fuzz/build.log 2>&1; then
  tail -n 40 build/fuzz/build.log
  exit 1
fi
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in build/fuzz/fuzz/*_fuzz; do targets+=("$(basename "$f" _fuzz)"); done
fi
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
run_one() {
  local name=$1 seconds=$2 work
  work=$(mktemp -d)
  cp -r "fuzz/corpus/$name/." "$work/" 2>/dev/null || true
  mkdir -p "build/fuzz/findings/$name"
  if "build/fuzz/fuzz/${name}_fuzz" "$work" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 \
      -artifact_prefix="build/fuzz/findings/$name/" -print_final_stats=0 >"build/fuzz/findings/$name.log" 2>&1; then
    echo "fuzz $name: ok"
    rm -rf "$work"
  else
    echo "fuzz $name: FAILED (see build/fuzz/findings/$name.log)"
    tail -n 30 "build/fuzz/findings/$name.log"
    rm -rf "$work"
    return 1
  fi
}
export -f run_one
printf '%s\n' "${targets[@]}" | xargs -P "$(( $(nproc) / 2 ))" -I{} bash -c "run_one {} $seconds"
