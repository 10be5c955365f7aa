# Shared by the window tests that run inside the simulated PC under Xvfb
# (sourced, not run): start_window starts openbox and the program and finds
# its window; pixel reads a colour of it; strip_offset waits for the
# self-update strip.

# Starts openbox and "$1" with configuration, data, cache and temporary
# folders of its own in a temporary folder ($work, removed on exit). Sets
# $app (the program's PID) and $win (its window); fails the test when no
# window comes.
start_window() {
  work=$(mktemp -d)
  pids=()
  trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"' EXIT
  openbox --sm-disable >/dev/null 2>&1 &
  pids+=($!)
  # Its temporary files too: a program ended mid-update leaves its local
  # backup copy there.
  mkdir "$work/tmp"
  TMPDIR=$work/tmp XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data XDG_CACHE_HOME=$work/cache \
    "$1" >"$work/out" 2>&1 &
  app=$!
  pids+=($app)
  win=""
  for _ in $(seq 100); do
    win=$(xdotool search --name '^KELVA Updater$' 2>/dev/null | head -1 || true)
    [ -n "$win" ] && break
    sleep 0.1
  done
  [ -n "$win" ] || { echo "FAIL: no window"; cat "$work/out"; exit 1; }
}

# The colour at (x, y) of the window, as "r,g,b".
pixel() {
  import -window "$win" -crop "1x1+$1+$2" -depth 8 txt:- 2>/dev/null |
    sed -n '2s/.*(\([0-9]*\),\([0-9]*\),\([0-9]*\).*/\1,\2,\3/p'
}

# The self-update strip moves everything below the header down by 62
# pixels. It comes once the release check has answered; the demo plant offers
# a newer release, so nothing may be clicked before it came. Waits up to 90 s
# and sets $down to 62; fails the test when it does not come.
strip_offset() {
  local until_strip=$((SECONDS + 90))
  while [ "$SECONDS" -lt "$until_strip" ]; do
    [ "$(pixel 860 70)" = 247,251,233 ] && { down=62; return 0; }
    sleep 0.2
  done
  echo "FAIL: the self-update strip did not come (the demo plant offers a newer release)"
  cat "$work/out"
  exit 1
}
