#!/usr/bin/env bash
# Checks that no include runs upward through the layers (scripts/layers.sh)
# and that every source file is formatted (scripts/format.sh), builds
# everything with warnings as errors under AddressSanitizer and
# UndefinedBehaviorSanitizer and runs every test; then runs each fuzz target
# for 20 s (scripts/fuzz.sh), a one-minute soak of the window and the proof
# that its leak check catches a leak (scripts/soak.sh), a line of two stations
# shipping to PostgreSQL and Prometheus (scripts/line_test.sh) and checks the
# Debian package as installed (scripts/package_test.sh). With --quick only the
# tests run.
#
#   scripts/test.sh [--quick | --no-package]
set -euo pipefail
cd "$(dirname "$0")/.."
quick=0
with_package=1
case "${1:-}" in
  "") ;;
  --quick) quick=1 ;;
  --no-package) with_package=0 ;;
  *) echo "usage: scripts/test.sh [--quick | --no-package]" >&2; exit 2 ;;
esac
scripts/setup.sh
scripts/layers.sh
scripts/format.sh --check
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
scripts/soak.sh --leak-test
scripts/line_test.sh
if ((with_package)); then
  scripts/package_test.sh
fi
