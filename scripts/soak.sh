#!/usr/bin/env bash
# A soak of the operator window: builds an optimised tree into build-soak/
# and runs the window core (offscreen) against K simulated chips that are
# downloaded one after another for N minutes. Every 10 s it prints resident
# memory, descriptors, threads, the window's counters and the chips' own
# count, and it fails when a descriptor is left open (held unchanged across
# two samples and opened since the first), when threads grow, when memory
# grows after the receive rings have filled, or when the counters disagree
# with the chips. Its figures are printed with the channel count.
#
# With --leak-test it runs instead a build of the soak that leaves one
# descriptor open per 100 downloads, and passes only when the leak check
# fails that run, naming the leaked file, by its third sample (30 s).
#
# With --keep-going a failure does not end the soak: it runs its minutes,
# to show how what failed goes on.
#
#   scripts/soak.sh --minutes N [--channels K] [--image-kib S] [--keep-going]
#   scripts/soak.sh --leak-test [--channels K]
set -euo pipefail
cd "$(dirname "$0")/.."
usage() {
  echo "usage: scripts/soak.sh --minutes N [--channels K] [--image-kib S] [--keep-going]" >&2
  echo "       scripts/soak.sh --leak-test [--channels K]" >&2
  exit 2
}
minutes=""
leak_test=0
args=()
while (($#)); do
  case "$1" in
    --minutes) [[ $# -ge 2 ]] || usage; minutes=$2; args+=("$1" "$2"); shift 2 ;;
    --channels|--image-kib) [[ $# -ge 2 ]] || usage; args+=("$1" "$2"); shift 2 ;;
    --keep-going) args+=("$1"); shift ;;
    --leak-test) leak_test=1; shift ;;
    *) usage ;;
  esac
done
if ((leak_test)); then
  [[ -z "$minutes" ]] || usage
  args+=(--minutes 1)
elif [[ -z "$minutes" ]]; then
  usage
fi
soak=quorvel_window_soak
((leak_test)) && soak=quorvel_window_soak_leak_test
scripts/setup.sh
cmake -S . -B build-soak -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_BUILD_TESTS=OFF >/dev/null
cmake --build build-soak --target "$soak" quorvel_chip_sim >&2
run() {
  QT_QPA_PLATFORM=offscreen "build-soak/bin/$soak" "${args[@]}" --sim build-soak/bin/quorvel_chip_sim
}
if ((!leak_test)); then
  run
  exit
fi

out=$(mktemp)
trap 'rm -f "$out"' EXIT
status=0
run | tee "$out" || status=$?
# The run leaves its logs behind when it fails; they are of no further use.
logs=$(sed -n 's|^soak: the logs are in \(/[^ ]*/\)log/ and .*|\1|p' "$out")
[[ -n "$logs" && -d "$logs" ]] && rm -rf "$logs"
failed_at=$(awk '/^FAIL: descriptors grew/ { print last; exit } $1 ~ /^[0-9]+$/ { last = $1 }' "$out")
if ((status != 0)) && [[ -n "$failed_at" ]] && ((failed_at <= 35)) &&
   grep -q '^FAIL: descriptors grew.*log/records\.jsonl' "$out"; then
  echo "soak leak test: the leak was caught at ${failed_at} s and named"
  exit 0
fi
echo "soak leak test: FAILED: the leak check did not catch the leak by the third sample" >&2
exit 1
