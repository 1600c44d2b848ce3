#!/usr/bin/env bash
# Installs, when missing, every Debian package the build, the tests, the demo
# and the benchmark need; with `package`, also what building the Debian
# package and checking it take; with `line`, the engines a line of stations
# hands its records and figures to, which scripts/line_test.sh runs. Safe to
# run again.
#
#   scripts/setup.sh [package | line]
set -euo pipefail

packages=(cmake ninja-build g++ pkg-config qt6-base-dev libudev-dev libsystemd-dev libgtest-dev strace
          libgmock-dev srecord socat binutils nlohmann-json3-dev
          clang libclang-rt-dev clang-format)
case "${1:-}" in
  "") ;;
  package) packages+=(dpkg-dev file lintian man-db systemd logrotate) ;;
  line) packages+=(postgresql rsyslog rsyslog-pgsql prometheus-node-exporter prometheus jq curl) ;;
  *) echo "usage: scripts/setup.sh [package | line]" >&2; exit 2 ;;
esac
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  [[ $(id -u) -ne 0 ]] && sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  # rsyslog-pgsql would otherwise try to set up a database of its own (and
  # fail where no server runs); the line test brings its own configuration.
  if [[ " ${missing[*]} " == *" rsyslog-pgsql "* ]]; then
    echo "rsyslog-pgsql rsyslog-pgsql/dbconfig-install boolean false" | "${sudo_cmd[@]}" debconf-set-selections
  fi
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
