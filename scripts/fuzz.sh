#!/usr/bin/env bash
# Builds the fuzz targets of fuzz/ with clang's libFuzzer (and ASan/UBSan)
# and runs each for a bounded time.
#   scripts/fuzz.sh [SECONDS]   (default 60 per target)
# FUZZ_SEED fixes libFuzzer's seed, so that a run (CI's) can be repeated
# exactly; without it each run explores afresh.
# The sources the targets share (the JSON reader, the logger it reports
# through, the command message, the watcher's snapshot file and the folder
# listing it is built on, the tree caches) are compiled once.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
out=build-fuzz
mkdir -p "$out/obj"
cxx=${CXX_FUZZ:-clang++}
sanitizers=address,undefined
flags=(-std=c++20 -O1 -g -fno-sanitize-recover=undefined -Isrc)

shared=(base/json.cpp base/logger.cpp platform/platform_common.cpp command_server/message.cpp
  polling/snapshot.cpp platform/fs_scan_linux.cpp local_store/tree_caches.cpp)
# The shared objects, then the targets, are compiled side by side: each is
# one compiler run, and a machine of few cores still overlaps them.
objects=()
pids=()
for src in "${shared[@]}"; do
  obj="$out/obj/${src//\//_}.o"
  if [[ ! -f "$obj" || "src/$src" -nt "$obj" || src/base/json.h -nt "$obj" ||
    src/polling/snapshot.h -nt "$obj" || src/local_store/tree_caches.h -nt "$obj" ]]; then
    echo "== compiling $src"
    "$cxx" "${flags[@]}" -fsanitize=fuzzer-no-link,$sanitizers -c "src/$src" -o "$obj" &
    pids+=($!)
  fi
  objects+=("$obj")
done
wait_all() {
  local failed=0
  for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
  pids=()
  return "$failed"
}
wait_all

# target:seed folder[:longest input]  (4096 bytes where none is given)
# The service answers reach objects of tens of thousands of keys, whose
# repeats the reader must sort out in time linear in the text.
targets=(fuzz_command_message:command_message fuzz_page_reader:page_reader
  fuzz_service_answer:service_answer:1048576 fuzz_snapshot_file:snapshot_file
  fuzz_tree_image:tree_image)
for entry in "${targets[@]}"; do
  target=${entry%%:*}
  echo "== building $target"
  "$cxx" "${flags[@]}" -fsanitize=fuzzer,$sanitizers "fuzz/$target.cpp" "${objects[@]}" \
    -o "$out/$target" &
  pids+=($!)
done
wait_all

# What the targets log (a refused text) goes to a folder of the run's own.
export LOCALAPPDATA="$PWD/$out/appdata"
mkdir -p "$LOCALAPPDATA"
# The targets run side by side, each for its own time, each with its own
# log; a target's log is shown when it ends.
for entry in "${targets[@]}"; do
  target=${entry%%:*}
  rest=${entry#*:}
  name=${rest%%:*}
  max_len=4096
  [ "$rest" = "$name" ] || max_len=${rest#*:}
  seeds=fuzz/corpus/$name
  # The corpus grows in the build folder; the seeds in fuzz/corpus stay as
  # they are.
  corpus="$out/corpus_$name"
  mkdir -p "$corpus"
  if [ "$name" = service_answer ]; then
    # Objects of 30,000 keys, distinct and each named four times, written
    # here rather than kept in the checkout.  Their values are numbers of
    # 18 digits: with shorter ones the reader refuses the text as costing
    # more than its bound, before the object ends and its repeats are
    # sorted out.
    python3 -c 'import sys
n = 30000
for d, f in ((n, "keys_distinct.json"), (n // 4, "keys_repeated.json")):
    open(sys.argv[1] + "/" + f, "w").write("{" + ",".join("\"k%d\":%d" % (i % d, 10**17 + i) for i in range(n)) + "}")
' "$corpus"
  fi
  echo "== running $target for ${seconds} s"
  # A crash's input is kept in the build folder too, not in the checkout.
  "$out/$target" -max_total_time="$seconds" -max_len="$max_len" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$out/${target}-" \
    ${FUZZ_SEED:+-seed="$FUZZ_SEED"} -print_final_stats=1 "$corpus" "$seeds" \
    >"$out/$target.log" 2>&1 &
  pids+=($!)
done
failed=0
for i in "${!targets[@]}"; do
  target=${targets[$i]%%:*}
  rc=0
  wait "${pids[$i]}" || rc=$?
  echo "== $target ended with status $rc"
  tail -n 40 "$out/$target.log"
  [ "$rc" -eq 0 ] || failed=1
done
exit "$failed"
