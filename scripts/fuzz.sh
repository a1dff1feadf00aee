#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer) into build/fuzz and runs each one for a
# bounded time on a copy of its seed corpus in fuzz/corpus/<name>, with the
# dictionary fuzz/dict/<name>.dict when there is one.
#   scripts/fuzz.sh [seconds per target, default 20] [target ...]
#   scripts/fuzz.sh --total <CPU seconds> [target ...]
# --total shares a fixed budget between the targets (each gets an equal
# part, at least 5 s), so the run does not grow with the number of targets;
# half the cores run targets side by side.
# A crash or a failed property ends the run with status 1; the input that
# found it is left in build/fuzz/findings/<name>/. Each line of the summary
# gives the target's executions and its final coverage (edges, features).
set -euo pipefail
cd "$(dirname "$0")/.."
total=
if [ "${1:-}" = "--total" ]; then
  total=${2:?--total needs a number of seconds}
  shift 2
  seconds=
else
  seconds=${1:-20}
  shift || true
fi
jobs=$(( $(nproc) / 2 ))
[ "$jobs" -ge 1 ] || jobs=1
CC=clang-14 CXX=clang++-14 cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZOLVET_FUZZ=ON -DZOLVET_TESTS=OFF -DZOLVET_GUI=OFF >/dev/null
if ! cmake --build build/fuzz -j "$(nproc)" --target fuzzers >build/fuzz/build.log 2>&1; then
  /usr/bin/python3 scripts/build_failure.py build/fuzz/build.log >&2 || tail -n 40 build/fuzz/build.log >&2
  exit 1
fi
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in build/fuzz/fuzz/*_fuzz; do targets+=("$(basename "$f" _fuzz)"); done
fi
if [ -n "$total" ]; then
  seconds=$(( total / ${#targets[@]} ))
  [ "$seconds" -ge 5 ] || seconds=5
  echo "fuzz: ${#targets[@]} targets, ${seconds} s each, ${jobs} at a time"
fi
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
run_one() {
  local name=$1 seconds=$2 work log dict=()
  work=$(mktemp -d)
  cp -r "fuzz/corpus/$name/." "$work/" 2>/dev/null || true
  [ -f "fuzz/dict/$name.dict" ] && dict=(-dict="fuzz/dict/$name.dict")
  mkdir -p "build/fuzz/findings/$name"
  log="build/fuzz/findings/$name.log"
  if "build/fuzz/fuzz/${name}_fuzz" "$work" "${dict[@]}" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 \
      -artifact_prefix="build/fuzz/findings/$name/" -print_final_stats=1 >"$log" 2>&1; then
    local execs cov
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    cov=$(grep -o 'cov: [0-9]* ft: [0-9]*' "$log" | tail -n 1)
    echo "fuzz $name: ok (${seconds} s, ${execs:-?} runs, ${cov:-no coverage line})"
    rm -rf "$work"
  else
    echo "fuzz $name: FAILED (see $log)"
    tail -n 30 "$log"
    rm -rf "$work"
    return 1
  fi
}
export -f run_one
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c "run_one {} $seconds"
