#!/usr/bin/env bash
# Builds everything with warnings as errors under AddressSanitizer and
# UndefinedBehaviorSanitizer, runs every test, then checks the Debian package
# as installed (scripts/package_test.sh).
#
#   scripts/test.sh [--no-package]
set -euo pipefail
cd "$(dirname "$0")/.."
with_package=1
case "${1:-}" in
  "") ;;
  --no-package) with_package=0 ;;
  *) echo "usage: scripts/test.sh [--no-package]" >&2; exit 2 ;;
esac
scripts/setup.sh
cmake -S . -B build-check -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQV_WERROR=ON -DQV_SANITIZE=ON
cmake --build build-check
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export QT_QPA_PLATFORM=offscreen
ctest --test-dir build-check --output-on-failure -j2
if ((with_package)); then
  scripts/package_test.sh
fi
