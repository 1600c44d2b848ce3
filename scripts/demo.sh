#!/usr/bin/env bash
# Shows the tool at work: builds it, puts four simulated chips on
# pseudo-terminals in a demo program directory, makes a sample image and runs
# one unattended batch on the four channels. The simulator is stopped at the
# end, on failure and on Ctrl-C alike.
#
#   scripts/demo.sh [--fail]     --fail: the third chip refuses a data packet
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

fail_one=0
case "${1:-}" in
  "") ;;
  --fail) fail_one=1 ;;
  *) echo "usage: scripts/demo.sh [--fail]" >&2; exit 2 ;;
esac

scripts/build.sh

# The program directory is the executable's own: the tool keeps its INI file,
# its log/ and its port table ports/ beside the copy made here.
demo=$root/demo
rm -rf "$demo"
mkdir -p "$demo"
cp build/bin/quorvel_batch_download_tool "$demo/"

sim_pid=
stop_simulator() {
  if [[ -n $sim_pid ]] && kill -0 "$sim_pid" 2>/dev/null; then
    kill -TERM "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  sim_pid=
}
trap stop_simulator EXIT
trap 'echo; echo "demo: interrupted"; exit 130' INT TERM

# A 256 KiB application image: 256 data packets per chip.
head -c 262144 /dev/urandom > "$demo/sample_app.bin"

# Four chips behind USB-UART adapters, paced like a real 921,600 baud line.
sim_args=(--dir "$demo" --count 4 --usb uart --baud 921600 --after-download wait --quiet)
if ((fail_one)); then
  sim_args+=(--fault "chip=2,at=step4#100,status=1")
fi
build/bin/quorvel_chip_sim "${sim_args[@]}" > "$demo/sim_ports.txt" 2> "$demo/sim.log" &
sim_pid=$!

# The simulator prints each chip's COM name once its port is published.
for _ in $(seq 100); do
  [[ $(wc -l < "$demo/sim_ports.txt") -ge 4 ]] && break
  if ! kill -0 "$sim_pid" 2>/dev/null; then
    echo "demo: the chip simulator did not start:" >&2
    cat "$demo/sim.log" >&2
    exit 1
  fi
  sleep 0.1
done
mapfile -t ports < "$demo/sim_ports.txt"
if ((${#ports[@]} < 4)); then
  echo "demo: the chip simulator published only ${#ports[@]} port(s)" >&2
  exit 1
fi

echo
echo "Four simulated chips on ${ports[*]} (ports/ in demo/ links them to pseudo-terminals)."
echo "Running: demo/quorvel_batch_download_tool -port ${ports[*]} -f demo/sample_app.bin -timeout 60"
echo
status=0
"$demo/quorvel_batch_download_tool" -port "${ports[@]}" -f "$demo/sample_app.bin" -timeout 60 || status=$?
echo
echo "Exit status $status (0: every chip succeeded, 1: a chip failed or time ran out, 2: could not start)."
echo "Download log: demo/log/download.log   serial trace: demo/log/serial.log   settings: demo/QVZurazUvirer.ini"
exit "$status"
