# `kelva-sim down`: ends what `up` started and removes the plant's namespaces.
# Works from whatever state a crash left behind. Sourced.

# Network namespaces of this plant, whether or not the state knows them.
leftover_netns() {
  ip netns list 2>/dev/null | awk '{print $1}' | grep -E "^kelva-$plant-(pc|pc2|c-[a-z0-9-]+|r-[a-z0-9-]+)$" || true
}

# Sends SIGKILL to the process recorded in FILE if it is still that process.
kill_recorded() {
  local pid start
  pid_alive "$1" || return 0
  read -r pid start <"$1"
  kill -KILL "$pid" 2>/dev/null || true
}

# Waits until the process recorded in FILE has ended.
wait_recorded() {
  local tries=0
  while pid_alive "$1"; do
    [ $tries -lt 250 ] || { echo "kelva-sim: process $(cut -d' ' -f1 "$1") did not end." >&2; return 1; }
    sleep 0.02
    tries=$((tries + 1))
  done
}

# Ends the process recorded in FILE if it is still that process: SIGTERM,
# then SIGKILL if it has not ended within 5 s.
end_recorded() {
  local pid start tries=0
  pid_alive "$1" || return 0
  read -r pid start <"$1"
  kill -TERM "$pid" 2>/dev/null || true
  while pid_alive "$1" && [ $tries -lt 250 ]; do
    sleep 0.02
    tries=$((tries + 1))
  done
  kill_recorded "$1"
  wait_recorded "$1"
}

plant_down() {
  local f ns rc=0 files=()
  # Programs started in the PC with `pc --record` (the demo's updater) go
  # first, while the controllers they talk to are still there.
  for f in "$pstate"/pc/*.pid; do
    [ -f "$f" ] || continue
    end_recorded "$f" || rc=1
  done
  for f in "$pstate"/r/*/lighttpd.pid; do
    [ -f "$f" ] && files+=("$f")
  done
  if [ -d "$pstate/c" ]; then
    # Ending a PID namespace's init ends every process in it; its mount
    # namespace and everything mounted there go with the last of them.
    for f in "$pstate"/c/*/init.pid "$pstate"/c/*/unshare.pid "$pstate"/c/*/*.extra.pid; do
      [ -f "$f" ] && files+=("$f")
    done
  fi
  for f in "${files[@]}"; do kill_recorded "$f"; done
  for f in "${files[@]}"; do wait_recorded "$f" || rc=1; done
  for ns in $(leftover_netns); do
    ip netns del "$ns" 2>/dev/null || { echo "kelva-sim: could not remove namespace $ns." >&2; rc=1; }
  done
  rm -rf "$pstate"
  # The lock file goes too (only a second `up` or `down` of this same plant
  # running at this very moment could race with that).
  rm -f "$STATE_ROOT/$plant.lock"
  rmdir "$STATE_ROOT" 2>/dev/null || true
  if [ $rc -eq 0 ]; then say "plant \"$plant\" is down."; fi
  return $rc
}
