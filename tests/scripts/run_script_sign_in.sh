#!/usr/bin/env bash
# The README's run gives the whole client: scripts/run.sh (with the build
# made before) starts the client and the service double; a first sign-in by
# one-time password, as a user makes it through the X server, and the
# choice of where the sync folder goes put the file managers' actions and
# the side-pane bookmark into the run folder's desktop folders, with the
# handler program beside the client.  After the client ended,
# `orvacloud --uninstall` leaves those folders as they were before the
# sign-in.  Everything is written inside a scratch folder (the keyring too:
# without a session bus the client keeps its secrets in its own folder).
#   run_script_sign_in.sh SOURCE_DIR BUILD_DIR   (on the display of
#   tests/desktop/xsession.sh)
set -euo pipefail
source_dir=$1
build_dir=$2
work=$(mktemp -d)
run=$work/run
out=$work/run.out
run_pid=
cleanup() {
  if [ -n "$run_pid" ]; then
    kill -TERM "$run_pid" 2>/dev/null || true
    wait "$run_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAILED: $1"
  echo "--- run.sh said:"
  cat "$out" 2>/dev/null || true
  echo "--- the client's log (last lines):"
  tail -n 40 "$run/appdata/OrvaCloud/oc-desktop.log" 2>/dev/null || true
  exit 1
}
# Waits up to $1 seconds until the command succeeds; its status.
wait_until() {
  local tenths=$(($1 * 10)) i
  shift
  for i in $(seq 1 "$tenths"); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  return 1
}
# The same, bounded for a loaded 2-core machine, failing the test.
wait_for() {
  local what=$1
  shift
  wait_until 120 "$@" || fail "$what did not happen in 120 s"
}
# Every file and folder of the client's desktop folders, with a file's content.
listing() {
  local dir
  for dir in "$run/xdg/config" "$run/xdg/data" "$run/xdg/state"; do
    [ -d "$dir" ] || continue
    find "$dir" -mindepth 1 -printf '%P %y\n' | LC_ALL=C sort
    find "$dir" -type f -exec md5sum {} + | LC_ALL=C sort -k 2
  done
}

mkdir -p "$work/home"
(cd "$source_dir" && exec env -u XDG_CONFIG_HOME -u XDG_DATA_HOME -u XDG_CACHE_HOME \
  -u XDG_STATE_HOME -u XDG_RUNTIME_DIR -u LOCALAPPDATA -u DBUS_SESSION_BUS_ADDRESS \
  HOME="$work/home" \
  ORVACLOUD_RUN_DIR="$run" ORVACLOUD_BUILD_DIR="$build_dir" \
  bash scripts/run.sh --no-build) >"$out" 2>&1 &
run_pid=$!

# The sign-in screen on the display.
window_shown() { window=$(xdotool search --onlyvisible --name '^OrvaCloud$' | head -n 1) && [ -n "$window" ]; }
wait_for "the client's window" window_shown
before=$(listing)

# The id field lies at the same share of the window whatever the fonts.
read -r width height < <(xdotool getwindowgeometry --shell "$window" |
  awk -F= '/^WIDTH/{w=$2} /^HEIGHT/{h=$2} END{print w, h}')
console=$run/double/console.txt
otp_sent() { grep -q "OTP for +919876543210: " "$console"; }
xdotool windowactivate --sync "$window" || true
xdotool mousemove --window "$window" $((width / 2)) $((height * 42 / 100)) click 1
xdotool type --delay 30 "9876543210"
xdotool key Return
wait_for "the one-time password's request" otp_sent
otp=$(grep -o "OTP for +919876543210: [0-9]*" "$console" | tail -n 1 | awk '{print $NF}')

# The client pushes the one-time password's page right after it logs the
# sending; once the page slid in, its first box has the focus, and each
# digit moves on to the next box.
log=$run/appdata/OrvaCloud/oc-desktop.log
page_coming() { grep -q "OTP sent successfully" "$log"; }
wait_for "the one-time password's page" page_coming
actions=$run/xdg/data/nautilus/scripts/OrvaCloud
sleep 2
xdotool type --delay 30 "$otp"
xdotool key Return
# The first sign-in asks where the sync folder goes: its default, under
# the (scratch) home, with Continue.  The focus lies on the first button
# of the page (Change Location); Continue is the next.
signed_in() { grep -q "User loggedIn successfully" "$log"; }
wait_for "the sign-in" signed_in
# Continue makes the sync folder (OC-<name>-<id>) in the home folder.  Keys
# sent while the page was still coming went to the page before: then the
# focus lies on Change Location again, and the keys go once more.
continued() { compgen -G "$work/home/OC-*" >/dev/null; }
# The keys go to the window that has the focus: the client's window is
# raised again first (a notification may have taken the focus meanwhile).
for attempt in 1 2 3; do
  sleep 2
  xdotool windowactivate --sync "$window" >/dev/null 2>&1 || true
  xdotool key Tab space
  if wait_until 30 continued; then break; fi
done
wait_for "Continue on the sync folder's page" continued
# Each file manager's three actions: they are written one after another, so
# all of them are waited for, not only the first file manager's.
actions_written() {
  [ -d "$actions" ] && [ "$(ls "$actions" | wc -l)" -eq 3 ] || return 1
  local code
  for code in orvacloud-move orvacloud-private-share orvacloud-share-link; do
    [ -f "$run/xdg/data/nemo/actions/$code.nemo_action" ] || return 1
    [ -x "$run/xdg/data/kio/servicemenus/$code.desktop" ] || return 1
  done
}
wait_for "the file managers' actions" actions_written
# The side pane's bookmark comes after them.
bookmarked() { grep -q ' OrvaCloud$' "$run/xdg/config/gtk-3.0/bookmarks"; }
wait_for "the side-pane bookmark" bookmarked

check() { eval "$2" || fail "$1"; }
for code in orvacloud-move orvacloud-private-share orvacloud-share-link; do
  check "the Nemo action $code" "[ -f '$run/xdg/data/nemo/actions/$code.nemo_action' ]"
  check "the KDE service menu $code" "[ -x '$run/xdg/data/kio/servicemenus/$code.desktop' ]"
done
check "the handler program beside the client" \
  "grep -q 'exec .*oc-context-menu' '$actions/Move to OrvaCloud'"
check "the handler program exists" "[ -x '$build_dir/oc-context-menu' ]"
check "nothing under the real desktop folders" "[ ! -e '$work/home/.local/share/nautilus' ]"

# The client ends; its uninstall step leaves the desktop folders as they were.
kill -TERM "$run_pid"
wait "$run_pid" 2>/dev/null || true
run_pid=
(cd "$source_dir" && env HOME="$work/home" XDG_CONFIG_HOME="$run/xdg/config" \
  XDG_DATA_HOME="$run/xdg/data" XDG_STATE_HOME="$run/xdg/state" \
  XDG_CACHE_HOME="$run/xdg/cache" LOCALAPPDATA="$run/appdata" \
  "$build_dir/orvacloud" --uninstall) || fail "orvacloud --uninstall ended badly"
after=$(listing)
if [ "$before" != "$after" ]; then
  diff <(echo "$before") <(echo "$after") || true
  fail "the desktop folders differ from before the sign-in"
fi
echo "run.sh gives the whole client: the actions came at sign-in and went with --uninstall"
