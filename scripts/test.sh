#!/usr/bin/env bash
# Installs what is missing, builds and runs every test.
#   scripts/test.sh             plain build in build/
#   scripts/test.sh --sanitize  AddressSanitizer + UBSan build in build-asan/
#   scripts/test.sh --tsan      ThreadSanitizer build in build-tsan/ (TSAN_FILTER, a regular
#                               expression, selects suites by name)
set -euo pipefail
cd "$(dirname "$0")/.."

mode=plain
for arg in "$@"; do
  case "$arg" in
    --sanitize) mode=asan ;;
    --tsan) mode=tsan ;;
    *) echo "unknown option $arg" >&2; exit 2 ;;
  esac
done

bash scripts/install-deps.sh

jobs=$(nproc 2>/dev/null || echo 2)
case "$mode" in
  # Line tables only (-g1): backtraces and profiles keep their places, and
  # the build writes a fraction of the debug information.
  plain) dir=build; flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG") ;;
  # The sanitized build too: its reports keep file and line.  It checks the
  # core through its tests, and the programs those tests start (the client
  # and the file-manager handler); the screens' and widgets' tests run in
  # the plain build and under --tsan.  Built twice, they took a quarter of
  # a two-core machine's whole CI run.
  # It is compiled with clang, which the fuzz targets need anyway: the
  # sanitized build compiles in half the time it takes g++, which builds
  # the program and the plain tests.
  asan) dir=build-asan; flags=(-DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-g1"
    -DORVACLOUD_SANITIZE=ON -DORVACLOUD_BENCH=OFF -DORVACLOUD_WIDGET_TESTS=OFF
    -DCMAKE_CXX_COMPILER=clang++) ;;
  tsan) dir=build-tsan; flags=(-DCMAKE_BUILD_TYPE=Debug -DORVACLOUD_TSAN=ON -DORVACLOUD_BENCH=OFF) ;;
esac

# A first build (CI's) compiles in larger batches: fewer copies of the
# same templates.  A developer's build keeps small ones, so that a change to
# one file recompiles few others.
if [ -n "${ORVACLOUD_UNITY_BATCH:-}" ]; then
  flags+=("-DCMAKE_UNITY_BUILD_BATCH_SIZE=$ORVACLOUD_UNITY_BATCH")
fi

# A folder configured with another compiler (a sanitized build of before
# clang) starts afresh: told of a new compiler, CMake deletes its cache and
# forgets every other option given with it.
if [ "$mode" = asan ] && [ -f "$dir/CMakeCache.txt" ] &&
  ! grep -q '^CMAKE_CXX_COMPILER:[A-Z]*=.*clang++$' "$dir/CMakeCache.txt"; then
  rm -rf "$dir/CMakeCache.txt" "$dir/CMakeFiles"
fi
step() { echo "== $1: $(( $(date +%s) - started )) s"; }
started=$(date +%s)
cmake -S . -B "$dir" -G Ninja "${flags[@]}"
cmake --build "$dir" -j "$jobs"
step "$mode build"

export QT_QPA_PLATFORM=offscreen
# The tests run in a home of their own: whatever one writes through HOME or
# an XDG folder (Qt's and the font library's caches too) lands in a fresh
# folder that goes with the run, never in the user's own.  The system's
# XDG_DATA_DIRS and XDG_CONFIG_DIRS stay: fonts and Qt's settings come from
# there.
run_home=$(mktemp -d "${TMPDIR:-/tmp}/orvacloud-test-home-XXXXXX")
trap 'rm -rf "$run_home"' EXIT
mkdir -p "$run_home/config" "$run_home/data" "$run_home/cache" "$run_home/state" \
  "$run_home/runtime"
chmod 700 "$run_home/runtime"
export HOME="$run_home" XDG_CONFIG_HOME="$run_home/config" XDG_DATA_HOME="$run_home/data" \
  XDG_CACHE_HOME="$run_home/cache" XDG_STATE_HOME="$run_home/state" \
  XDG_RUNTIME_DIR="$run_home/runtime"
# No test reaches the desktop's session bus: those that need one start their own.
unset DBUS_SESSION_BUS_ADDRESS
# Twice as many tests as cores: most of them wait on sockets and timers.
ctest_args=(--test-dir "$dir" --output-on-failure -j $((jobs * 2)) --timeout 300)
if [ "$mode" = tsan ] && [ -n "${TSAN_FILTER:-}" ]; then
  ctest_args+=(-R "$TSAN_FILTER")
fi
if [ "$mode" = tsan ]; then
  # What lies inside Qt alone (see the file); the client's code is checked.
  export TSAN_OPTIONS="suppressions=$(pwd)/tests/tsan.supp ${TSAN_OPTIONS:-}"
  # GLib's slice allocator off from the start of every process (see
  # tests/tsan.supp): GLib reads this once, before a test's main runs.
  export G_SLICE=always-malloc
fi
if [ "$mode" = asan ]; then
  export ASAN_OPTIONS=detect_leaks=1
  # What the font library keeps (see the file); the client's code is checked.
  export LSAN_OPTIONS="suppressions=$(pwd)/tests/lsan.supp ${LSAN_OPTIONS:-}"
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
fi
started=$(date +%s)
# Each test program writes its cases' results here (see
# cmake/test_suites.cmake); a run starts with none.
rm -rf "$dir/test-results"
rc=0
ctest "${ctest_args[@]}" || rc=$?
python3 scripts/test-results.py "$dir/test-results"
step "$mode tests"
exit "$rc"
