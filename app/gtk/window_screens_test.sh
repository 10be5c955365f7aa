#!/usr/bin/env bash
# The real window against the demo plant: the first KELVA controller's
# Diagnostics and Runtime tabs are drawn with what it read, and screenshots of
# both are written. The page is found by the colours it draws: a white card in
# the main panel once the controller's data is shown.
#   window_screens_test.sh <KELVA-Updater> <web package> <runtime> <screenshot folder>
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
sim="$root/sim/kelva-sim"
plant=appscreens

if [ "${KELVA_WINDOW_TEST_INNER:-}" != 1 ]; then
  bin=$1 package=$2 runtime=$3 shots=$4
  export KELVA_WEB_PACKAGE=$package KELVA_RUNTIME_BINARY=$runtime
  "$sim" --plant $plant down >/dev/null 2>&1 || true
  trap '"$sim" --plant $plant down >/dev/null 2>&1 || true' EXIT
  "$sim" --plant $plant up demo >/dev/null
  KELVA_WINDOW_TEST_INNER=1 "$sim" --plant $plant pc -- \
    xvfb-run -a -s '-screen 0 1280x800x24' "$0" "$bin" "$package" "$runtime" "$shots"
  exit $?
fi

bin=$1 shots=$4
mkdir -p "$shots"
. "$here/window_lib.sh"
start_window "$bin"

# Waits up to $3 tenths of a second until (x, y) shows one of the colours.
wait_for() {
  local x=$1 y=$2 n=$3 c
  shift 3
  for _ in $(seq "$n"); do
    c=$(pixel "$x" "$y")
    for want in "$@"; do [ "$c" = "$want" ] && return 0; done
    sleep 0.1
  done
  echo "FAIL: ($x, $y) shows $c, not $*"
  import -window "$win" "$shots/window-screens-failed.png" || true
  cat "$work/out"
  return 1
}
white=255,255,255
selected=247,251,233
green=63,143,41

# The strip's colour is the selected row's, so the rows cannot be judged
# before it came.
strip_offset
# Signed-in KELVA controllers head the list, by address. Discovery selects
# the first one it finds, which on a loaded machine is not always
# 10.213.1.11, and a lower address found later goes above it. Once the second
# row's dot is green both signed-in controllers of the plant are listed and
# the first row stays 10.213.1.11.
wait_for 32 $((184 + down)) 1200 "$green"
xdotool mousemove --window "$win" 200 $((120 + down)) click 1
wait_for 200 $((120 + down)) 50 "$selected"

# Diagnostics: a white card (the findings) in the main panel once the reads
# are drawn; before, the panel shows a sentence on the page's grey.
xdotool mousemove --window "$win" 490 $((87 + down)) click 1
wait_for 855 $((330 + down)) 900 "$white"
sleep 0.5
import -window "$win" "$shots/window-diagnostics.png"

# Runtime: the install button turns from its faded disabled look to white
# (Reinstall) or brand green (Install) once the health is read.
xdotool mousemove --window "$win" 606 $((87 + down)) click 1
wait_for 340 $((375 + down)) 600 "$white" 93,122,17
sleep 0.5
import -window "$win" "$shots/window-runtime.png"
echo "ok: the window drew the Diagnostics and Runtime tabs ($shots/window-diagnostics.png, window-runtime.png)"
