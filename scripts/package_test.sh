#!/usr/bin/env bash
# Checks the Debian package as it is used once installed. Builds it, has
# lintian look at it (an error fails), unpacks it into a scratch root and, as
# an ordinary user who cannot write beside the unpacked programs, runs the
# tool: its files go to the user's state directory (or QV_STATION_DIR), and
# a batch on four simulated chips succeeds. The manual pages must render
# without a warning, the station's service unit must pass systemd-analyze
# verify (where it runs) and its logrotate file logrotate -d, and no process
# the test started may be left running.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/package.sh
deb=$(ls build-package/*.deb)

fail() { echo "package test: FAILED: $*" >&2; exit 1; }

echo "== lintian"
lintian_status=0
lintian --fail-on error --display-info --pedantic "$deb" > build-package/lintian.txt 2>&1 || lintian_status=$?
grep -v 'running with root privileges' build-package/lintian.txt || true
((lintian_status == 0)) || fail "lintian reports errors"
echo "lintian: $(grep -c '^E:' build-package/lintian.txt || true) error(s)," \
     "$(grep -c '^W:' build-package/lintian.txt || true) warning(s)," \
     "$(grep -c '^I:' build-package/lintian.txt || true) info," \
     "$(grep -c '^P:' build-package/lintian.txt || true) pedantic"

scratch=$(mktemp -d)
sim_pid=
cleanup() {
  if [[ -n ${sim_pid:-} ]] && kill -0 "$sim_pid" 2>/dev/null; then
    kill -TERM "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  chmod -R u+w "$scratch" 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT
chmod 755 "$scratch"
root=$scratch/root
home=$scratch/home
dpkg-deb -x "$deb" "$root"
mkdir -p "$home"

# The tool runs as an ordinary user: as root, the user nobody, who cannot
# write into the root-owned unpacked tree; otherwise the caller, with the
# unpacked program directory made read-only.
# The command words are an array, not a function: a program started in the
# background from it is the process $! names (setpriv and env exec it), so
# the cleanup ends the program itself, not a subshell around it.
if (($(id -u) == 0)); then
  chown 65534:65534 "$home"
  as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups --)
else
  chmod a-w "$root/usr/bin"
  as_user=()
fi
# A clean environment, as a desktop session or a login shell would give.
run_tool_cmd=("${as_user[@]}" env -i HOME="$home" PATH="$root/usr/bin:/usr/bin:/bin" LANG=C.UTF-8)
run_tool() { "${run_tool_cmd[@]}" "$@"; }
run_tool test ! -w "$root/usr/bin" || fail "the unpacked program directory is writable"
programs_before=$(ls -A "$root/usr/bin")
station=$home/.local/state/quorvel_batch_download_tool/

echo "== a run that cannot start still keeps its files in the station directory"
status=0
run_tool quorvel_batch_download_tool -port COM3 -f "$scratch/missing.bin" > "$scratch/out1.txt" 2>&1 || status=$?
cat "$scratch/out1.txt"
((status == 2)) || fail "exit status $status, expected 2"
grep -qxF "station directory: $station (the program's directory is not writable)" "$scratch/out1.txt" ||
  fail "the station directory is not said at start"
[[ -f $station/log/download.log ]] || fail "no download log in $station"

echo "== QV_STATION_DIR overrides it"
mkdir -p "$scratch/line3" && chown --reference="$home" "$scratch/line3"
status=0
run_tool QV_STATION_DIR="$scratch/line3" quorvel_batch_download_tool -port COM3 -f "$scratch/missing.bin" \
  > "$scratch/out2.txt" 2>&1 || status=$?
((status == 2)) || fail "exit status $status, expected 2"
grep -qxF "station directory: $scratch/line3/ (from QV_STATION_DIR)" "$scratch/out2.txt" ||
  fail "QV_STATION_DIR is not used: $(cat "$scratch/out2.txt")"
[[ -f $scratch/line3/log/download.log ]] || fail "no download log in $scratch/line3"

echo "== a batch on four simulated chips, installed"
head -c 65536 /dev/urandom > "$scratch/app.bin"
chmod 644 "$scratch/app.bin"
"${run_tool_cmd[@]}" quorvel_chip_sim --dir "$station" --count 4 --usb uart --after-download wait --quiet \
  > "$scratch/sim_ports.txt" 2> "$scratch/sim.log" &
sim_pid=$!
for _ in $(seq 100); do
  [[ $(wc -l < "$scratch/sim_ports.txt") -ge 4 ]] && break
  kill -0 "$sim_pid" 2>/dev/null || fail "the chip simulator did not start: $(cat "$scratch/sim.log")"
  sleep 0.1
done
mapfile -t ports < "$scratch/sim_ports.txt"
((${#ports[@]} == 4)) || fail "the chip simulator published ${#ports[@]} port(s)"
status=0
run_tool quorvel_batch_download_tool -port "${ports[@]}" -f "$scratch/app.bin" -timeout 60 \
  > "$scratch/out3.txt" 2>&1 || status=$?
cat "$scratch/out3.txt"
((status == 0)) || fail "exit status $status, expected 0"
grep -qF "summary: 4 succeeded, 0 failed, 0 not started" "$scratch/out3.txt" || fail "not every chip succeeded"
for f in QVZurazUvirer.ini log/download.log log/serial.log ports; do
  [[ -e $station/$f ]] || fail "$f is not in the station directory"
done
[[ $(ls -A "$root/usr/bin") == "$programs_before" ]] || fail "something was written beside the program"

echo "== the simulator ends with SIGTERM and leaves no process behind"
kill -TERM "$sim_pid"
wait "$sim_pid" 2>/dev/null || true
sim_pid=
left=$(for p in /proc/[0-9]*; do
  exe=$(readlink "$p/exe" 2>/dev/null) || continue
  [[ $exe == "$root"/* ]] && echo "${p#/proc/} $exe"
done || true)
[[ -z $left ]] || fail "processes left running: $left"

echo "== the station service and its log rotation"
unit=$root/usr/lib/systemd/system/quorvel-station@.service
[[ -f $unit ]] || fail "no quorvel-station@.service in the package"
if command -v systemd-analyze > /dev/null; then
  # The unit as installed, its program taken from the unpacked package (a
  # --root would want a whole system there, down to sysinit.target).
  sed "s|/usr/bin/quorvel_batch_download_tool|$root/usr/bin/quorvel_batch_download_tool|" "$unit" \
    > "$scratch/quorvel-station@.service"
  verify_status=0
  systemd-analyze verify --man=no "$scratch/quorvel-station@.service" > "$scratch/verify.txt" 2>&1 ||
    verify_status=$?
  cat "$scratch/verify.txt"
  ((verify_status == 0)) && [[ ! -s $scratch/verify.txt ]] || fail "systemd-analyze verify rejects the unit"
  echo "systemd-analyze verify: accepted"
else
  echo "systemd-analyze not found: the unit is not verified"
fi
rotate=$root/etc/logrotate.d/quorvel-station
[[ -f $rotate ]] || fail "no logrotate file in the package"
grep -v '^[[:space:]]*#' "$rotate" | grep -q copytruncate && fail "the logrotate file copies and truncates"
grep -q 'signal=USR1' "$rotate" || fail "the logrotate file does not send SIGUSR1"
if command -v logrotate > /dev/null; then
  logrotate -d -s "$scratch/logrotate.state" "$rotate" > "$scratch/logrotate.txt" 2>&1 ||
    fail "logrotate -d fails: $(cat "$scratch/logrotate.txt")"
  grep -qi 'error' "$scratch/logrotate.txt" && fail "logrotate -d reports errors: $(cat "$scratch/logrotate.txt")"
  echo "logrotate -d: accepted"
else
  echo "logrotate not found: the rotation file is not checked"
fi

echo "== manual pages"
for page in "$root"/usr/share/man/man1/*.1.gz; do
  LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$page" > "$scratch/page.txt" 2> "$scratch/page.err" ||
    fail "man -l $page failed: $(cat "$scratch/page.err")"
  [[ ! -s $scratch/page.err ]] || fail "$(basename "$page") renders with warnings: $(cat "$scratch/page.err")"
  grep -q '^SYNOPSIS' "$scratch/page.txt" && grep -q '^EXIT STATUS' "$scratch/page.txt" ||
    fail "$(basename "$page") lacks its sections"
  echo "$(basename "$page"): $(wc -l < "$scratch/page.txt") lines"
done

echo "package test: passed ($deb, $(stat -c %s "$deb") bytes)"
