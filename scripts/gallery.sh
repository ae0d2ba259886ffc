#!/usr/bin/env bash
# Takes the screen gallery from the live windows: the client runs on a
# virtual X display with a window manager (tests/desktop/xsession.sh), the
# service double has sample data, and every screen of the screens table,
# the settings window's tabs, the states a click leads to and every popup is
# saved as the X server shows it (the client area read back from the
# display, the same picture the screen checks look at), at its own size:
#   docs/screens/<name>.png            on a 1366x768 display
#   docs/screens/2560x1440/<name>.png  on a 2560x1440 display
# The layout and screen checks run on each at the same time (a fault fails
# the run).
#   scripts/gallery.sh            build what is missing, then take the pictures
#   ORVACLOUD_GALLERY_DIR=dir     save into another folder
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "${ORVACLOUD_JOBS:-$(nproc 2>/dev/null || echo 2)}" \
  --target orvacloud_desktop_tests orvacloud-service-double
out="${ORVACLOUD_GALLERY_DIR:-$(pwd)/docs/screens}"
for size in 1366x768 2560x1440; do
  dir="$out"
  [ "$size" = 1366x768 ] || dir="$out/$size"
  rm -f "$dir"/*.png
  ORVACLOUD_GALLERY_DIR="$dir" bash tests/desktop/xsession.sh "$size" \
    build/orvacloud_desktop_tests --gtest_filter=DesktopLayout.* --gtest_brief=1
done
