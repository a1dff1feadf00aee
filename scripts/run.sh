#!/usr/bin/env bash
# Installs what the build needs, builds, and runs the program. Arguments are
# passed to it (e.g. --autostart).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh release >/dev/null
if [ -x build/release/src/bin/Zolvet ]; then
  exec build/release/src/bin/Zolvet "$@"
fi
exec build/release/src/bin/zolvet-host "$@"
