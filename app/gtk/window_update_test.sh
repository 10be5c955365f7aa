#!/usr/bin/env bash
# The real window against the demo plant: closing it while a web update runs
# asks the "update" close question; "No" (the default, Return) keeps the window
# open and the update running. The update is held by stalling the
# controller's df. Writes a screenshot of the question.
#   window_update_test.sh <KELVA-Updater> <web package> [screenshot.png]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
sim="$root/sim/kelva-sim"
plant=appwindow

if [ "${KELVA_WINDOW_TEST_INNER:-}" != 1 ]; then
  bin=$1 package=$2 shot=${3:-}
  export KELVA_WEB_PACKAGE=$package
  "$sim" --plant $plant down >/dev/null 2>&1 || true
  trap '"$sim" --plant $plant down >/dev/null 2>&1 || true' EXIT
  "$sim" --plant $plant up demo >/dev/null
  # Discovery selects the first signed-in KELVA controller to answer, which
  # on a loaded machine is not always kelva-a: hold the update on both.
  for c in kelva-a kelva-old; do "$sim" --plant $plant fault $c command df hang 60 '.*'; done
  KELVA_WINDOW_TEST_INNER=1 "$sim" --plant $plant pc -- \
    xvfb-run -a -s '-screen 0 1280x800x24' "$0" "$bin" "$package" "$shot"
  exit $?
fi

bin=$1 shot=${3:-}
. "$here/window_lib.sh"
start_window "$bin"
windows() { xdotool search --name '^KELVA Updater$' 2>/dev/null | wc -l; }

# The update is running once a controller's stalled df is waiting.
update_running() {
  local c
  for c in kelva-a kelva-old; do
    "$sim" --plant $plant exec $c -- sh -c 'ps -eo args= | grep -qx "sleep 60"' && return 0
  done
  return 1
}

# Discovery selects the first KELVA controller that answers (10.213.1.11 or
# 10.213.1.13): its button ("Reinstall 14.33" or "Update 10.213.1.13") sits under
# the tiles. On a loaded machine discovery can take a while: click until the
# update has started; the self-update strip moves it down.
strip_offset
started=""
for _ in $(seq 8); do
  sleep 3
  xdotool mousemove --window "$win" 425 $((328 + down)) click 1
  for _ in $(seq 20); do
    if update_running; then started=yes; break; fi
    sleep 0.5
  done
  [ -n "$started" ] && break
done
if [ -z "$started" ]; then
  echo "FAIL: the update did not start"
  cat "$work/out"
  if [ -n "$shot" ]; then
    mkdir -p "$(dirname "$shot")"
    import -window root "${shot%.png}-failed.png" && echo "screen: ${shot%.png}-failed.png"
  fi
  exit 1
fi

wmctrl -c 'KELVA Updater'
# On a loaded machine the question may take a while to come.
for _ in $(seq 100); do [ "$(windows)" -ge 2 ] && break; sleep 0.1; done
[ "$(windows)" -ge 2 ] || { echo "FAIL: closing during the update asked no question"; exit 1; }
if [ -n "$shot" ]; then
  mkdir -p "$(dirname "$shot")"
  import -window root "$shot"
fi
xdotool key Return
# On a loaded machine the question may take a while to go.
for _ in $(seq 100); do [ "$(windows)" -le 1 ] && break; sleep 0.1; done
kill -0 "$app" 2>/dev/null || { echo "FAIL: answering No closed the program"; exit 1; }
[ "$(windows)" -eq 1 ] || { echo "FAIL: the question stayed open ($(windows) windows) or the window went away"; exit 1; }
echo "ok: the update close question was asked and No kept the window open"
