#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for SECONDS (60 by
# default) from the seed corpus in fuzz/corpus; any crash or sanitizer
# report fails. New inputs go to a scratch copy, not the repository.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
build=${FUZZ_BUILD_DIR:-build-fuzz}
CXX=clang++ cmake -S . -B "$build" -G Ninja -DBUILD_TESTING=OFF -DBUILD_FUZZERS=ON >/dev/null
cmake --build "$build" --target fuzz_node_text fuzz_row fuzz_trans_stat
for target in fuzz_node_text fuzz_row fuzz_trans_stat; do
  # A node read is 255 bytes at most; trans_stat is read a page at a time,
  # and its target takes a few readings, a form feed between them.
  max_len=512
  [[ $target == fuzz_trans_stat ]] && max_len=16384
  corpus=$(mktemp -d)
  cp fuzz/corpus/$target/* "$corpus"/
  echo "fuzzing $target for ${seconds}s"
  log=$corpus.log
  if ! "$build/$target" -max_total_time="$seconds" -max_len=$max_len -print_final_stats=1 "$corpus" >"$log" 2>&1; then
    tail -n 40 "$log"
    echo "fuzz target $target failed"
    exit 1
  fi
  grep -E '^Done|stat::number_of_executed_units' "$log"
  rm -rf "$corpus" "$log"
done
