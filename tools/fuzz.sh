#!/usr/bin/env bash
# Builds the fuzz harnesses with clang (libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer) and runs each for a while.
# Usage: tools/fuzz.sh [SECONDS_PER_HARNESS] (default 60). Inputs that libFuzzer found interesting are kept in
# build-fuzz/corpus/<harness>; a finding stops the run with the crashing input saved as build-fuzz/crash-<harness>-*.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}

tools/install-deps.sh
build=$(pwd)/build-fuzz
harnesses=(fuzz_decoder fuzz_options fuzz_sanitize fuzz_readers)
CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DAMBREL_FUZZ=ON -DAMBREL_TESTS=OFF \
  -DAMBREL_BENCH=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target "${harnesses[@]}"

export ASAN_OPTIONS=abort_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
for harness in "${harnesses[@]}"; do
  corpus="$build/corpus/$harness"
  mkdir -p "$corpus"
  # The option parser writes its messages to stderr for every input: keep them out of libFuzzer's report.
  quiet=()
  [ "$harness" = fuzz_options ] && quiet=(-close_fd_mask=2)
  echo "== $harness for ${seconds}s"
  status=0
  "$build/tests/fuzz/$harness" "$corpus" -max_total_time="$seconds" -max_len=8192 -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$build/crash-$harness-" "${quiet[@]}" >"$build/$harness.log" 2>&1 || status=$?
  grep -E '^(Done|stat::)' "$build/$harness.log" || true
  if [ "$status" -ne 0 ]; then
    tail -n 60 "$build/$harness.log" >&2
    echo "$harness found a fault (status $status); the input is in $build/crash-$harness-*" >&2
    exit 1
  fi
done
