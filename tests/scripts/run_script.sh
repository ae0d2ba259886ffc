#!/usr/bin/env bash
# scripts/run.sh with a stand-in client: the client's desktop folders lie
# under the run folder (a tick of start-at-login must not reach the user's
# own ~/.config), and a client that ends itself with SIGKILL, as the real
# one does on Quit, is reported as ended, without the shell's "Killed".
# Its build step (cmake stood in for) builds every program the client
# starts: the client, the file managers' handler program and the double.
#   run_script.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir=$1
build_dir=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cat >"$work/client" <<'STUB'
#!/usr/bin/env bash
env | grep -E '^(XDG_[A-Z_]+|HOME)=' | sort >"$ORVACLOUD_RUN_DIR_SEEN/env"
kill -9 $$
STUB
chmod +x "$work/client"

out=$(cd "$source_dir" && env -u DISPLAY -u WAYLAND_DISPLAY -u XDG_CONFIG_HOME -u XDG_DATA_HOME \
  -u XDG_RUNTIME_DIR HOME="$work/home" QT_QPA_PLATFORM=offscreen ORVACLOUD_RUN_DIR="$work/run" \
  ORVACLOUD_RUN_DIR_SEEN="$work" ORVACLOUD_BUILD_DIR="$build_dir" ORVACLOUD_CLIENT="$work/client" \
  bash scripts/run.sh --no-build 2>&1)

# The build step, with cmake standing in: what it is asked to build.  The
# package check finds everything installed, so the test installs nothing.
mkdir -p "$work/bin"
cat >"$work/bin/cmake" <<'STUB'
#!/usr/bin/env bash
echo "$*" >>"$ORVACLOUD_RUN_DIR_SEEN/cmake"
STUB
printf '#!/bin/sh\necho "install ok installed"\n' >"$work/bin/dpkg-query"
chmod +x "$work/bin/cmake" "$work/bin/dpkg-query"
handler=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["contextMenuExeName"])' \
  "$source_dir/resource/config.json")
built=$(cd "$source_dir" && env -u DISPLAY -u WAYLAND_DISPLAY -u XDG_CONFIG_HOME -u XDG_DATA_HOME \
  -u XDG_RUNTIME_DIR PATH="$work/bin:$PATH" HOME="$work/home" QT_QPA_PLATFORM=offscreen \
  ORVACLOUD_RUN_DIR="$work/run" ORVACLOUD_RUN_DIR_SEEN="$work" ORVACLOUD_BUILD_DIR="$build_dir" \
  ORVACLOUD_CLIENT="$work/client" bash scripts/run.sh 2>&1)

fail=0
check() {
  if ! eval "$2"; then
    echo "FAILED: $1"
    fail=1
  fi
}
check "the client ran" '[ -f "$work/env" ]'
for key in XDG_CONFIG_HOME XDG_DATA_HOME XDG_CACHE_HOME XDG_STATE_HOME XDG_RUNTIME_DIR; do
  check "$key lies under the run folder" "grep -q '^$key=$work/run/' '$work/env'"
done
check "no \"Killed\" report" '! grep -q "Killed" <<<"$out"'
check "the end is told" 'grep -q "The client has ended." <<<"$out"'
for program in orvacloud "$handler" orvacloud-service-double; do
  check "the build makes $program" "grep -- '--build' '$work/cmake' | tr ' ' '\\n' | grep -qx -- '$program'"
done
if [ $fail -ne 0 ]; then
  echo "--- run.sh said:"
  echo "$out"
  echo "--- the client saw:"
  cat "$work/env" 2>/dev/null || true
  echo "--- the build step ran:"
  cat "$work/cmake" 2>/dev/null || true
  echo "$built"
  exit 1
fi
echo "run.sh keeps the client's folders in the run folder and ends quietly"
