#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and the sanitizers, and runs each
# for a bounded time (default 60 s, in parallel) from the committed seed
# corpora. New inputs go to build-fuzz/corpus, never into the repository.
#   scripts/fuzz.sh [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
targets=(request_head_fuzzer response_head_fuzzer chunked_body_fuzzer)

if [ ! -f build-fuzz/build.ninja ]; then
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCORVANE_FUZZ=ON -DCORVANE_SANITIZE=ON -DCORVANE_BUILD_TESTS=OFF >/dev/null
fi
cmake --build build-fuzz --target "${targets[@]}"

pids=()
for target in "${targets[@]}"; do
  seeds=test/fuzz/corpus/${target%_fuzzer}
  work=build-fuzz/corpus/${target%_fuzzer}
  mkdir -p "$work"
  build-fuzz/test/fuzz/$target -max_total_time="$seconds" -max_len=8192 -print_final_stats=1 \
    "$work" "$seeds" > "build-fuzz/$target.log" 2>&1 &
  pids+=($!)
done

status=0
for i in "${!targets[@]}"; do
  if wait "${pids[$i]}"; then
    echo "${targets[$i]}: no findings in ${seconds}s ($(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "build-fuzz/${targets[$i]}.log" | grep -o '[0-9]*$') runs)"
  else
    echo "${targets[$i]}: FAILED, see build-fuzz/${targets[$i]}.log"
    tail -40 "build-fuzz/${targets[$i]}.log"
    status=1
  fi
done
exit $status
