#!/usr/bin/env bash
# Throughput benchmark: builds an optimised tree in build-bench/ (-O2, no
# sanitizers, no tests, and no Qt window: the command-line mode is the same
# code without it, and the build is quicker) and prints how close the tool's
# command-line mode comes to the serial line's limit, next to a minimal
# reference host, at 921,600 and 2,000,000 baud for 1 to 100 channels,
# unpaced, the tool's CPU and memory, and the system calls per data-packet
# reply of both (strace -c, a separate short run).
#
#   scripts/bench.sh            full run (about 6 minutes on 2 cores, plus the build)
#   scripts/bench.sh --quick    short run (under a minute)
#
# Exits 1 when a measurement failed or a target was MISSED.
#
# Further options go to bench_throughput (--repeat K, --keep, --work DIR,
# --channels, --bauds, --no-unpaced, --no-realtime, --no-syscalls, --no-records, --no-metrics, --no-costs).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh >&2
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
  -DQV_SANITIZE=OFF -DQV_BUILD_TESTS=OFF -DQV_WITH_QT=OFF >/dev/null
# The build's progress goes to standard error: standard output is the table.
cmake --build build-bench -j2 --target quorvel_batch_download_tool quorvel_chip_sim \
  bench_reference_host bench_throughput >&2
exec build-bench/bin/bench_throughput "$@"
