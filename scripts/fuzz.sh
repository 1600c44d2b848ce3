#!/usr/bin/env bash
# Builds the fuzz targets of tests/fuzz/ with clang and libFuzzer, under
# AddressSanitizer and UndefinedBehaviorSanitizer, into build-fuzz/, and runs
# each for the given number of seconds (default 60) on its seed corpus and
# regressions. What the fuzzer adds to a corpus stays in
# build-fuzz/corpus/<target>/ for the next run; an input that crashes or
# breaks an invariant is kept in build-fuzz/crashes/<target>/ and fails the
# run. Prints one line per target with its executions.
#
#   scripts/fuzz.sh [seconds] [target...]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
seconds=${1:-60}
[[ $# -gt 0 ]] && shift
targets=("$@")
if ((${#targets[@]} == 0)); then
  targets=(hex signed_image ini extra_key frame_delimiter steps)
fi

scripts/setup.sh
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DQV_FUZZ=ON -DQV_SANITIZE=ON -DQV_WITH_QT=OFF >/dev/null
cmake --build build-fuzz --target "${targets[@]/#/fuzz_}" >&2

export ASAN_OPTIONS=detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
failed=()
report=()
for target in "${targets[@]}"; do
  work="$root/build-fuzz/corpus/$target"
  crashes="$root/build-fuzz/crashes/$target"
  log="$root/build-fuzz/$target.log"
  mkdir -p "$work" "$crashes"
  inputs=("$work" "$root/tests/fuzz/corpus/$target")
  [[ -d "$root/tests/fuzz/regress/$target" ]] && inputs+=("$root/tests/fuzz/regress/$target")
  echo "fuzz: $target for ${seconds}s" >&2
  status=0
  # A write past a target's file size cap fails (EFBIG) instead of ending it.
  "$root/build-fuzz/bin/fuzz_$target" -max_total_time="$seconds" -timeout=60 -handle_xfsz=0 -print_final_stats=1 \
    -artifact_prefix="$crashes/" "${inputs[@]}" >"$log" 2>&1 || status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  report+=("$(printf '%-16s %6ss %12s executions %8s/s %6s inputs in corpus' "$target" "$seconds" \
    "${runs:-?}" "${rate:-?}" "$(find "$work" -type f | wc -l)")")
  if ((status != 0)); then
    failed+=("$target")
    echo "fuzz: $target failed (exit $status); the input is in $crashes/, the output in $log:" >&2
    grep -E "invariant broken|ERROR: |SUMMARY: |runtime error" "$log" | head -20 >&2 || tail -30 "$log" >&2
  fi
done
printf '%s\n' "${report[@]}"
if ((${#failed[@]})); then
  echo "fuzz: failed: ${failed[*]}" >&2
  exit 1
fi
