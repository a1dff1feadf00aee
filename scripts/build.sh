#!/usr/bin/env bash
# Configures and builds into a build folder.
#   scripts/build.sh [release|asan]      (default: release)
# A successful build prints only the build folder on standard output. The
# whole build output goes to <folder>/build.log; when the build fails, what
# failed (ninja's FAILED: steps with the compiler's or linker's messages, and
# a step the kernel ended) is printed on standard error, so a caller that
# hides standard output still shows why.
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:-release}
case "$kind" in
  release) dir=build/release; flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DZOLVET_SANITIZE=OFF) ;;
  asan)    dir=build/asan;    flags=(-DCMAKE_BUILD_TYPE=Debug -DZOLVET_SANITIZE=ON) ;;
  *) echo "usage: scripts/build.sh [release|asan]" >&2; exit 2 ;;
esac
shift || true
mkdir -p "$dir"
log="$dir/build.log"
if ! cmake -S . -B "$dir" -G Ninja "${flags[@]}" "$@" >"$log" 2>&1; then
  echo "build: configuring $dir failed:" >&2
  tail -n 60 "$log" >&2
  exit 1
fi
if ! cmake --build "$dir" -j "$(nproc)" >>"$log" 2>&1; then
  /usr/bin/python3 scripts/build_failure.py "$log" >&2 || tail -n 80 "$log" >&2
  exit 1
fi
echo "$dir"
