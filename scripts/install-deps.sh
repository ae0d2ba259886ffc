#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks use.
# Safe to run again: it only installs what is missing.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config clang-format lld
  # clang: the fuzz targets (scripts/fuzz.sh, with libFuzzer) and the sanitized
  # build (scripts/test.sh --sanitize), with the sanitizers' runtimes.
  clang libclang-rt-dev
  libsqlite3-dev sqlite3
  libssl-dev openssl
  libcurl4-openssl-dev curl
  nlohmann-json3-dev
  libsecret-1-dev
  libglib2.0-dev dbus-daemon  # desktop notifications over the session bus, and a private bus in tests
  dunst  # the notification service of scripts/run.sh's virtual display
  libqrencode-dev
  libcpp-httplib-dev
  qt6-base-dev qt6-qpa-plugins
  fonts-fork-awesome
  fonts-dejavu-core  # the text font, the same on every machine whatever else it has
  xvfb xauth
  openbox xdotool x11-utils  # the desktop checks (tests/desktop/xsession.sh)
  libxcb1-dev  # the main window's map on X; the desktop checks read the screen from the X server
  libgtest-dev libgmock-dev
  libbenchmark-dev
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
