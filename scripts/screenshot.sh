#!/usr/bin/env bash
# Renders the operator window to a PNG file without a display: five simulated
# chips, one of them failing part-way through its download.
#   scripts/screenshot.sh [file.png]      (default: window.png)
set -euo pipefail
out="$(realpath -m "${1:-window.png}")"
cd "$(dirname "$0")/.."
scripts/setup.sh
# Chinese texts (logged failure details, the Chinese UI) need a font with them.
if ! dpkg-query -W -f='${Status}' fonts-wqy-microhei 2>/dev/null | grep -q "install ok installed"; then
  sudo_cmd=()
  [[ $(id -u) -ne 0 ]] && sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends fonts-wqy-microhei
fi
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_BUILD_TESTS=OFF > /dev/null
cmake --build build --target quorvel_window_screenshot
QT_QPA_PLATFORM=offscreen build/bin/quorvel_window_screenshot "$out"
