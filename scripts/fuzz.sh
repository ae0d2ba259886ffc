#!/usr/bin/env bash
# Builds the fuzz targets of fuzz/ with clang's libFuzzer (and ASan/UBSan)
# and runs each for a bounded time.
#   scripts/fuzz.sh [SECONDS]   (default 60 per target)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
out=build-fuzz
mkdir -p "$out"
cxx=${CXX_FUZZ:-clang++}
flags=(-std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
  -Isrc)

echo "== building fuzz_command_message"
"$cxx" "${flags[@]}" fuzz/fuzz_command_message.cpp src/command_server/message.cpp \
  -o "$out/fuzz_command_message"

# The corpus grows in the build folder; the seeds in fuzz/corpus stay as
# they are.
corpus="$out/corpus_command_message"
mkdir -p "$corpus"
echo "== running fuzz_command_message for ${seconds} s"
"$out/fuzz_command_message" -max_total_time="$seconds" -max_len=4096 -timeout=10 \
  -print_final_stats=1 "$corpus" fuzz/corpus/command_message
