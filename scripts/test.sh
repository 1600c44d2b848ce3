#!/usr/bin/env bash
# Builds everything with warnings as errors under AddressSanitizer and
# UndefinedBehaviorSanitizer and runs every test; then runs each fuzz target
# for 20 s (scripts/fuzz.sh) and a one-minute soak of the window
# (scripts/soak.sh). With --quick only the tests run.
set -euo pipefail
cd "$(dirname "$0")/.."
quick=0
if [[ "${1:-}" == "--quick" ]]; then
  quick=1
elif (($#)); then
  echo "usage: scripts/test.sh [--quick]" >&2
  exit 2
fi
scripts/setup.sh
cmake -S . -B build-check -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQV_WERROR=ON -DQV_SANITIZE=ON
cmake --build build-check
(
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  export QT_QPA_PLATFORM=offscreen
  ctest --test-dir build-check --output-on-failure -j2
)
if ((quick)); then
  exit 0
fi
scripts/fuzz.sh 20
scripts/soak.sh --minutes 1
