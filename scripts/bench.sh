#!/usr/bin/env bash
# Builds and runs the benchmarks.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build-bench -j "$(nproc 2>/dev/null || echo 2)"
for b in build-bench/bench/bench_* build-bench/bench_startup; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  if [ "$(basename "$b")" = bench_program ]; then
    # The client program itself, on a virtual X display with a window
    # manager; its sizes and tree come from ORVACLOUD_BENCH_PROGRAM_*.
    bash tests/desktop/xsession.sh 1366x768 "$b"
  else
    "$b" "$@"
  fi
done
