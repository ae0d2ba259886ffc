#!/usr/bin/env bash
# By hand, not in CI: starts the client right after the window manager, as
# an autostart entry does at a login, a number of times, and counts the
# starts whose window the display shows (its X map state viewable).
#   tests/desktop/start_after_wm.sh [RUNS] [DELAY]
# RUNS defaults to 30, DELAY (seconds between openbox and the client) to
# 0.15.  ORVACLOUD_BUILD_DIR names the build folder (default: build).
set -euo pipefail
cd "$(dirname "$0")/../.."
runs=${1:-30}
delay=${2:-0.15}
client="$(pwd)/${ORVACLOUD_BUILD_DIR:-build}/orvacloud"
[ -x "$client" ] || { echo "no client at $client (build the orvacloud target)" >&2; exit 2; }

pids=()
stop_all() {
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill "${pids[i]}" 2>/dev/null || true
    wait "${pids[i]}" 2>/dev/null || true
  done
  pids=()
}
trap stop_all EXIT

# The client's windows titled OrvaCloud: "viewable" when one of them is.
map_state() {
  local ids id state=none
  ids=$(xwininfo -root -tree 2>/dev/null | awk '/"OrvaCloud"/ {print $1}')
  for id in $ids; do
    if xwininfo -id "$id" 2>/dev/null | grep -q "Map State: IsViewable"; then
      echo viewable
      return
    fi
    state=unmapped
  done
  echo "$state"
}

viewable=0
for run in $(seq 1 "$runs"); do
  work=$(mktemp -d)
  mkfifo "$work/displayfd"
  Xvfb -displayfd 3 -screen 0 1366x768x24 -nolisten tcp 3>"$work/displayfd" >"$work/xvfb.log" 2>&1 &
  pids+=($!)
  read -r -t 30 display <"$work/displayfd"
  export DISPLAY=":$display"
  for _ in $(seq 1 100); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.05; done
  HOME="$work" openbox --sm-disable >"$work/openbox.log" 2>&1 &
  pids+=($!)
  sleep "$delay"
  mkdir -p "$work/install/resource" "$work/appdata" "$work/xdg/config" "$work/xdg/data" \
    "$work/xdg/cache" "$work/xdg/state" "$work/xdg/runtime"
  chmod 700 "$work/xdg/runtime"
  cp resource/config.json resource/screens_win.json resource/screens_mac.json \
    "$work/install/resource/"
  cp -r resource/uix "$work/install/resource/"
  HOME="$work" ORVACLOUD_INSTALL_DIR="$work/install" LOCALAPPDATA="$work/appdata" \
    XDG_CONFIG_HOME="$work/xdg/config" XDG_DATA_HOME="$work/xdg/data" \
    XDG_CACHE_HOME="$work/xdg/cache" XDG_STATE_HOME="$work/xdg/state" \
    XDG_RUNTIME_DIR="$work/xdg/runtime" QT_QPA_PLATFORM=xcb \
    "$client" >"$work/client.log" 2>&1 &
  pids+=($!)
  # The window appears, then the display has a few seconds to settle.
  for _ in $(seq 1 200); do [ "$(map_state)" != none ] && break; sleep 0.05; done
  sleep 4
  state=$(map_state)
  [ "$state" = viewable ] && viewable=$((viewable + 1))
  echo "run $run: $state"
  stop_all
  rm -rf "$work"
done
echo "viewable in $viewable of $runs starts"
[ "$viewable" -eq "$runs" ]
