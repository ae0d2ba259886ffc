#!/usr/bin/env bash
# Runs the client against the local service double, from the checkout.
#   scripts/run.sh            install what is missing, build, start both
#   scripts/run.sh --no-build start what was built before
# The run keeps its installation (configuration, screens tables) and its
# state (application folder, service double state) under .run/ of the
# checkout, never in the tracked resource/config.json.  Without a display
# the client runs under a virtual X display (Xvfb), and the script says so.
# ORVACLOUD_RUN_DIR names another run folder (a test's scratch folder, or a
# second run beside the first): one run at a time uses a run folder, and a
# second run.sh on the same one is refused.  Ctrl-C stops the client, the
# double and the virtual display, at any point.
# ORVACLOUD_JOBS sets the build's parallel jobs (default: every core).
# The client's desktop folders (XDG config, data, cache and state: start at
# login, file-manager actions, bookmarks) are kept under .run/xdg as well,
# so a run never writes the user's own ~/.config or ~/.local.
# ORVACLOUD_BUILD_DIR names the build folder (default: build);
# ORVACLOUD_CLIENT the program to start (default: the built client).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

build=1
for arg in "$@"; do
  case "$arg" in
    --no-build) build=0 ;;
    *) echo "unknown option $arg" >&2; exit 2 ;;
  esac
done

pids=()
# Stops what the script started, the last one first: the client ends
# while its display and the double are still there.
cleanup() {
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill "${pids[i]}" 2>/dev/null || true
    wait "${pids[i]}" 2>/dev/null || true
  done
  pids=()
}
# An interrupt ends the script after the clean-up; it never goes on.
trap cleanup EXIT
trap 'echo; echo "Stopped."; cleanup; exit 130' INT
trap 'cleanup; exit 143' TERM

run_dir="${ORVACLOUD_RUN_DIR:-$root/.run}"
mkdir -p "$run_dir"
# One run per run folder: a second one would rewrite the first one's
# configuration and console under it.
exec 9>"$run_dir/run.lock"
if ! flock -n 9; then
  echo "Another scripts/run.sh is using $run_dir (stop it first, or set ORVACLOUD_RUN_DIR to another folder)." >&2
  exit 1
fi

build_dir="${ORVACLOUD_BUILD_DIR:-build}"
client_program="${ORVACLOUD_CLIENT:-$build_dir/orvacloud}"

if [ $build -eq 1 ]; then
  bash scripts/install-deps.sh
  if [ ! -f "$build_dir/build.ninja" ]; then
    echo "First build: this takes a while (10 minutes or more; ORVACLOUD_JOBS=2 uses fewer cores)."
  fi
  cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  # Every program the client starts comes with it: the file managers'
  # actions run oc-context-menu, which the client looks for beside itself.
  cmake --build "$build_dir" -j "${ORVACLOUD_JOBS:-$(nproc 2>/dev/null || echo 2)}" \
    --target orvacloud oc-context-menu orvacloud-service-double
fi

install_dir="${ORVACLOUD_INSTALL_DIR:-$run_dir/install}"
mkdir -p "$install_dir/resource" "$run_dir/appdata" "$run_dir/double"
cp resource/screens_win.json resource/screens_mac.json "$install_dir/resource/"
cp -r resource/uix "$install_dir/resource/"

# A free loopback port for the service double.
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
base="http://127.0.0.1:$port/"

# The shipped configuration with the double's address in every service URL.
python3 - "$root/resource/config.json" "$install_dir/resource/config.json" "$base" "$port" <<'PY'
import json, sys
src, dst, base, port = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
with open(src) as f:
    config = json.load(f)
for key, value in list(config.items()):
    if isinstance(value, str) and value.startswith("http://127.0.0.1:8780/"):
        config[key] = base + value[len("http://127.0.0.1:8780/"):]
config["testNetworkPort"] = port
with open(dst, "w") as f:
    json.dump(config, f, indent=4)
PY

console="$run_dir/double/console.txt"
# A first run gives the sample accounts a few folders and files to pick and sync.
fresh_double=0
[ -d "$run_dir/double/state" ] || fresh_double=1
# The double and the display run in sessions of their own, so a Ctrl-C in
# the terminal reaches the client and this script, not them.
setsid "$build_dir/tests/service/orvacloud-service-double" --port "$port" --state "$run_dir/double/state" \
  --client-settings \
  >"$console" 2>&1 9>&- &
pids+=($!)
for _ in $(seq 1 100); do
  grep -q "listening on" "$console" 2>/dev/null && break
  sleep 0.1
done
echo "Service double on $base (its console: $console)"
if [ "$fresh_double" = 1 ]; then
  for user in u1001 u2002 u3003; do
    curl -sf -o /dev/null -X POST "${base}__control/tree/seed" -d '{"userId": "'"$user"'", "items": [
      {"path": "Documents/Welcome.txt", "type": "file", "content": "Welcome to OrvaCloud.\n"},
      {"path": "Documents/Plans/2027.txt", "type": "file", "content": "Plans for the year.\n"},
      {"path": "Photos/beach.jpg", "type": "file", "size": 2097152},
      {"path": "Music", "type": "folder"},
      {"path": "notes.txt", "type": "file", "content": "A file at the top of the drive.\n"}]}' ||
      echo "Could not give $user its sample files (the double's console says why)."
  done
fi
echo "Sign in on PERSONAL with 9876543210 or asha@example.com, or on ENTERPRISE with"
echo "  ravi@corp.example.com or neha@corp.example.com, then press Get OTP."
echo "The one-time password appears in $console"

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ "${QT_QPA_PLATFORM:-}" != offscreen ]; then
  display=":$(( (port % 400) + 100 ))"
  echo "No display found: starting the client under a virtual X display $display (Xvfb)"
  setsid Xvfb "$display" -screen 0 1920x1080x24 -nolisten tcp >"$run_dir/xvfb.log" 2>&1 9>&- &
  pids+=($!)
  export DISPLAY="$display"
  for _ in $(seq 1 50); do [ -e "/tmp/.X11-unix/X${display#:}" ] && break; sleep 0.1; done
  virtual_display=1
fi

export ORVACLOUD_INSTALL_DIR="$install_dir"
export LOCALAPPDATA="$run_dir/appdata"
xdg="$run_dir/xdg"
mkdir -p "$xdg/config" "$xdg/data" "$xdg/cache" "$xdg/state"
export XDG_CONFIG_HOME="$xdg/config" XDG_DATA_HOME="$xdg/data" XDG_CACHE_HOME="$xdg/cache" \
  XDG_STATE_HOME="$xdg/state"
if [ -z "${XDG_RUNTIME_DIR:-}" ]; then
  mkdir -p "$xdg/runtime"
  chmod 700 "$xdg/runtime"
  export XDG_RUNTIME_DIR="$xdg/runtime"
fi
# On the virtual display, a desktop of the least kind: a window manager, a
# session bus and a notification service, so windows get their frames and
# the client's notifications show on that display as on a real desktop.
if [ "${virtual_display:-0}" = 1 ]; then
  setsid openbox >"$run_dir/openbox.log" 2>&1 9>&- &
  pids+=($!)
  # The client's window is mapped once the window manager manages the
  # display (it names itself on the root window), as at a desktop login.
  wm_ready=0
  for _ in $(seq 1 100); do
    if xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id"; then
      wm_ready=1
      break
    fi
    sleep 0.1
  done
  [ "$wm_ready" = 1 ] || echo "The window manager (openbox) did not start in 10 s (see $run_dir/openbox.log)."
  if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
    rm -f "$xdg/bus"
    setsid dbus-daemon --session --nofork --nopidfile --address="unix:path=$xdg/bus" \
      >"$run_dir/bus.log" 2>&1 9>&- &
    pids+=($!)
    export DBUS_SESSION_BUS_ADDRESS="unix:path=$xdg/bus"
    for _ in $(seq 1 50); do [ -S "$xdg/bus" ] && break; sleep 0.1; done
  fi
  if command -v dunst >/dev/null; then
    setsid dunst >"$run_dir/notifications.log" 2>&1 9>&- &
    pids+=($!)
  fi
fi
echo "Client state in $LOCALAPPDATA/OrvaCloud (log: oc-desktop.log)"
echo "Stop the client with Ctrl-C here (or Quit in the client)."
# The client ends itself with SIGKILL once its clean-up is done; the wait's
# own report of that ("Killed") is not for the user.
"$client_program" 9>&- &
client=$!
pids+=("$client")
status=0
wait "$client" 2>/dev/null || status=$?
if [ "$status" -eq 137 ] || [ "$status" -eq 0 ]; then
  echo "The client has ended."
else
  echo "The client ended with status $status (see $LOCALAPPDATA/OrvaCloud/oc-desktop.log)."
fi
