#!/usr/bin/env bash
# Renders every screen of the screens table and every shared popup to
# docs/screens/<name>.png: the service double starts with sample data, the
# sample user signs in through client/, and each screen is shown at the
# window's normal size, offscreen (no display needed).  Screens not built
# yet show their pending page.
#   scripts/gallery.sh            build what is missing, then render
#   ORVACLOUD_GALLERY_DIR=dir     render into another folder
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "${ORVACLOUD_JOBS:-$(nproc 2>/dev/null || echo 2)}" \
  --target orvacloud-gallery orvacloud-service-double
export ORVACLOUD_GALLERY_DIR="${ORVACLOUD_GALLERY_DIR:-$(pwd)/docs/screens}"
QT_QPA_PLATFORM=offscreen build/orvacloud-gallery --gtest_brief=1
