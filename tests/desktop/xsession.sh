#!/usr/bin/env bash
# Runs a command on a fresh virtual X display (Xvfb) with a real window
# manager (openbox), then stops both, whatever the command did.
#   tests/desktop/xsession.sh WIDTHxHEIGHT COMMAND [ARGS...]
# The display is a free one chosen by Xvfb (ORVACLOUD_X_DISPLAY=N pins it).
# The command's exit status is the script's.
set -euo pipefail

if [ $# -lt 2 ]; then
  echo "usage: $0 WIDTHxHEIGHT COMMAND [ARGS...]" >&2
  exit 2
fi
size=$1
shift

work=$(mktemp -d)
pids=()
cleanup() {
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    # A test may have left the window manager stopped: it ends all the same.
    kill "${pids[i]}" 2>/dev/null || true
    kill -CONT "${pids[i]}" 2>/dev/null || true
    wait "${pids[i]}" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Bounded waits: a loaded 2-core machine may take seconds for each start.
wait_for() {
  local what=$1 i
  shift
  for i in $(seq 1 300); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  echo "xsession: $what did not come up in 30 s" >&2
  return 1
}

if [ -n "${ORVACLOUD_X_DISPLAY:-}" ]; then
  Xvfb ":$ORVACLOUD_X_DISPLAY" -screen 0 "${size}x24" -nolisten tcp -noreset \
    >"$work/xvfb.log" 2>&1 &
  pids+=($!)
  display=$ORVACLOUD_X_DISPLAY
else
  mkfifo "$work/displayfd"
  Xvfb -displayfd 3 -screen 0 "${size}x24" -nolisten tcp -noreset \
    3>"$work/displayfd" >"$work/xvfb.log" 2>&1 &
  pids+=($!)
  read -r -t 30 display <"$work/displayfd" || {
    echo "xsession: Xvfb gave no display" >&2
    cat "$work/xvfb.log" >&2
    exit 1
  }
fi
export DISPLAY=":$display"
if ! wait_for "the X display $DISPLAY" xdpyinfo; then cat "$work/xvfb.log" >&2; exit 1; fi

# openbox owns the display's window management once it names itself on the
# root window.
HOME="$work" openbox --sm-disable >"$work/openbox.log" 2>&1 &
pids+=($!)
# The tests that hold the window manager still find it here.
export ORVACLOUD_WM_PID=$!
wm_ready() { xprop -root _NET_SUPPORTING_WM_CHECK | grep -q "window id"; }
if ! wait_for "openbox" wm_ready; then cat "$work/openbox.log" >&2; exit 1; fi

export QT_QPA_PLATFORM=xcb
status=0
"$@" || status=$?
exit "$status"
