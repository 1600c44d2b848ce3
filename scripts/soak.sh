#!/usr/bin/env bash
# A soak of the operator window: builds an optimised tree into build-soak/
# and runs the window core (offscreen) against K simulated chips that are
# downloaded one after another for N minutes. Every 10 s it prints resident
# memory, descriptors, threads, the window's counters and the chips' own
# count, and it fails when descriptors or threads grow, when memory grows
# after the receive rings have filled, or when the counters disagree with the
# chips.
#
#   scripts/soak.sh --minutes N [--channels K] [--image-kib S]
set -euo pipefail
cd "$(dirname "$0")/.."
minutes=""
args=()
while (($#)); do
  case "$1" in
    --minutes) minutes=$2; args+=("$1" "$2"); shift 2 ;;
    --channels|--image-kib) args+=("$1" "$2"); shift 2 ;;
    *) echo "usage: scripts/soak.sh --minutes N [--channels K] [--image-kib S]" >&2; exit 2 ;;
  esac
done
if [[ -z "$minutes" ]]; then
  echo "usage: scripts/soak.sh --minutes N [--channels K] [--image-kib S]" >&2
  exit 2
fi
scripts/setup.sh
cmake -S . -B build-soak -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_BUILD_TESTS=OFF >/dev/null
cmake --build build-soak --target quorvel_window_soak quorvel_chip_sim >&2
QT_QPA_PLATFORM=offscreen build-soak/bin/quorvel_window_soak "${args[@]}" --sim build-soak/bin/quorvel_chip_sim
