#!/usr/bin/env bash
# The real window under Xvfb with a window manager: it opens at exactly
# 880 x 600, cannot be resized, and closing it while idle quits without a
# question, leaving none of the web engine's storage (cookies, caches, site
# data) in the user's data and cache folders. Runs in a network namespace of
# its own (loopback only), so the discovery the page starts finds no network
# to scan.
#   window_test.sh <KELVA-Updater> [screenshot.png]
set -euo pipefail
if [ "${KELVA_WINDOW_TEST_INNER:-}" != 1 ]; then
  exec unshare --net env KELVA_WINDOW_TEST_INNER=1 \
    xvfb-run -a -s '-screen 0 1280x800x24' "$0" "$@"
fi

bin=$1
shot=${2:-}
. "$(dirname "$0")/window_lib.sh"
start_window "$bin"
sleep 1

size() { xdotool getwindowgeometry "$win" | awk '/Geometry:/ {print $2}'; }
got=$(size)
[ "$got" = 880x600 ] || { echo "FAIL: window is $got, not 880x600"; exit 1; }

xdotool windowsize "$win" 1000 700 || true
sleep 0.5
got=$(size)
[ "$got" = 880x600 ] || { echo "FAIL: window was resized to $got"; exit 1; }

if [ -n "$shot" ]; then
  sleep 1
  mkdir -p "$(dirname "$shot")"
  import -window root "$shot"
fi

# Idle: the close request ends the program, no question asked.
wmctrl -c 'KELVA Updater'
for _ in $(seq 100); do
  kill -0 "$app" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$app" 2>/dev/null; then
  echo "FAIL: the idle window did not close"
  exit 1
fi
wait "$app" || { echo "FAIL: KELVA-Updater exited with $?"; cat "$work/out"; exit 1; }
if xdotool search --name '^KELVA Updater$' >/dev/null 2>&1; then
  echo "FAIL: a window is still open"
  exit 1
fi
# The engine would keep its storage in folders named after the program.
left=$(find "$work/data/KELVA-Updater" "$work/cache/KELVA-Updater" 2>/dev/null | head -5 || true)
[ -z "$left" ] || { echo "FAIL: the window left files in the user's folders:"; echo "$left"; exit 1; }
echo "ok: 880x600, not resizable, idle close quits, no engine storage left behind"
