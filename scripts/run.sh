#!/usr/bin/env bash
# Installs what the build needs, builds, and runs the program. Arguments are
# passed to it (e.g. --autostart).
#   --headless (or ZOLVET_RUN=headless): the headless host, even with a display
#   --window   (or ZOLVET_RUN=window):   the window program, even without one
# Without either, the window program runs when a display is reachable and the
# headless host otherwise, saying so in one line on standard error.
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${ZOLVET_RUN:-auto}
args=()
for arg in "$@"; do
  case "$arg" in
    --headless) mode=headless ;;
    --window) mode=window ;;
    *) args+=("$arg") ;;
  esac
done
case "$mode" in
  auto|headless|window) ;;
  *) echo "run.sh: ZOLVET_RUN is '$mode'; use headless or window" >&2; exit 2 ;;
esac

# A display is reachable when a server listens on its socket: an X server's
# for ":N" (its file below /tmp/.X11-unix, or the abstract socket of that name
# a container sharing the host's network sees without the folder), a Wayland
# compositor's for WAYLAND_DISPLAY. A socket file left by a server that ended
# is not a display. An X display on another machine ("host:N") is taken as
# reachable; the window program then says itself if it cannot open it.
listening() {
  # The kernel's table of local sockets: a listener has flags 00010000.
  local path=$1 abstract=${2:-}
  if [ ! -r /proc/net/unix ]; then
    [ -S "$path" ]
    return
  fi
  local found
  found=$(awk -v p="$path" '$4 == "00010000" && ($8 == p || $8 == "@" p) { print ($8 == p ? "file" : "abstract") }' \
    /proc/net/unix)
  case "$found" in *file*) [ -S "$path" ] && return 0 ;; esac
  [ -n "$abstract" ] && case "$found" in *abstract*) return 0 ;; esac
  return 1
}

display_reachable() {
  if [ -n "${WAYLAND_DISPLAY:-}" ]; then
    local socket=$WAYLAND_DISPLAY
    case "$socket" in /*) ;; *) socket=${XDG_RUNTIME_DIR:-/nonexistent}/$socket ;; esac
    listening "$socket" && return 0
  fi
  if [ -n "${DISPLAY:-}" ]; then
    case "$DISPLAY" in
      :*|unix:*)
        local number=${DISPLAY#*:}
        number=${number%%.*}
        listening "/tmp/.X11-unix/X$number" abstract && return 0
        ;;
      *) return 0 ;;
    esac
  fi
  return 1
}

if [ "$mode" = auto ]; then
  if display_reachable; then mode=window; else mode=headless; fi
  headless_reason="no display (DISPLAY and WAYLAND_DISPLAY are unset or unreachable)"
else
  headless_reason="--headless was asked for"
fi

bash scripts/install-deps.sh
bash scripts/build.sh release >/dev/null
bin=build/release/src/bin
if [ "$mode" = window ] && [ -x "$bin/Zolvet" ]; then
  exec "$bin/Zolvet" "${args[@]}"
fi
if [ "$mode" = window ]; then
  headless_reason="the window program was not built (GTK and WebKitGTK missing)"
fi
echo "run.sh: $headless_reason: starting the headless host zolvet-host, which reads one JSON call per line on standard input (README: \"The headless host\"); for the window, run this inside a graphical session or with DISPLAY set, or add --window." >&2
exec "$bin/zolvet-host" "${args[@]}"
