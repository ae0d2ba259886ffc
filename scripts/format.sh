#!/usr/bin/env bash
# Formats the C++ sources given, or every tracked one, with clang-format.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ $# -gt 0 ]; then
  clang-format -i "$@"
else
  git ls-files '*.cpp' '*.h' | xargs clang-format -i
fi
