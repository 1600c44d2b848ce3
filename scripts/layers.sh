#!/usr/bin/env bash
# Lists every include that runs upward through the layers of the code, lower
# never including higher:
#
#   1 platform/   2 text/   3 log/ wire/   4 image/ config/   5 serial/
#   6 engine/     7 ports/  8 app/ ui/
#   9 cli/ app/qt/ ui/qt/ bench/ program/ (the faces and the program's entry)
#
# sim/ (the simulated chip) may include only wire/, image/ and what lies
# below them, and only the faces may include sim/. Tests may include
# anything. Prints one line per upward include and a count per pair of
# layers; exits 1 when there is any.
#
#   scripts/layers.sh
set -euo pipefail
cd "$(dirname "$0")/.."

layer_of() {
  case "$1" in
    app/qt/*|ui/qt/*|cli/*|bench/*|program/*) echo 9 ;;
    platform/*) echo 1 ;;
    text/*) echo 2 ;;
    log/*|wire/*) echo 3 ;;
    image/*|config/*) echo 4 ;;
    serial/*) echo 5 ;;
    engine/*) echo 6 ;;
    ports/*) echo 7 ;;
    app/*|ui/*) echo 8 ;;
    sim/*) echo sim ;;
    *) echo "" ;;
  esac
}

upward=0
declare -A pairs=()
while IFS=: read -r file _ line; do
  included=$(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' <<<"$line")
  [[ -n "$included" ]] || continue
  from=$(layer_of "$file")
  to=$(layer_of "$included")
  [[ -n "$from" && -n "$to" ]] || continue
  if [[ "$from" == sim ]]; then
    case "$included" in sim/*|wire/*|image/*|text/*|platform/*) continue ;; esac
  elif [[ "$to" == sim ]]; then
    ((from == 9)) && continue
  elif ((to <= from)); then
    continue
  fi
  echo "$file includes $included (layer $from -> $to)"
  pairs["$from -> $to"]=$(( ${pairs["$from -> $to"]:-0} + 1 ))
  upward=$((upward + 1))
done < <(grep -rn --include='*.h' --include='*.cpp' '#[[:space:]]*include[[:space:]]*"' \
           platform text log wire image config serial engine ports app ui cli bench program sim 2>/dev/null)

for pair in "${!pairs[@]}"; do
  echo "  $pair: ${pairs[$pair]}"
done | sort
echo "$upward upward includes"
((upward == 0))
