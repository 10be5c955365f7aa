# `kelva-sim down`: ends what `up` started and removes the plant's namespaces.
# Works from whatever state a crash left behind. Sourced.

# Network namespaces of this plant, whether or not the state knows them.
leftover_netns() {
  ip netns list 2>/dev/null | awk '{print $1}' | grep -E "^kelva-$plant-(pc|pc2|c-[a-z0-9-]+)$" || true
}

# kill_recorded FILE: ends the process recorded in FILE (if it is still the
# same process) and waits for it.
kill_recorded() {
  local pid start tries
  pid_alive "$1" || return 0
  read -r pid start <"$1"
  kill -KILL "$pid" 2>/dev/null || true
  for tries in $(seq 100); do
    pid_alive "$1" || return 0
    sleep 0.02
  done
  echo "kelva-sim: process $pid did not end." >&2
  return 1
}

plant_down() {
  local d name ns rc=0
  if [ -d "$pstate/c" ]; then
    for d in "$pstate"/c/*/; do
      [ -d "$d" ] || continue
      name=$(basename "$d")
      # Ending a PID namespace's init ends every process in it; its mount
      # namespace and everything mounted there go with the last of them.
      for f in "$d"/init.pid "$d"/unshare.pid "$d"/*.extra.pid; do
        [ -f "$f" ] && { kill_recorded "$f" || rc=1; }
      done
      say "$name down"
    done
  fi
  for ns in $(leftover_netns); do
    ip netns del "$ns" 2>/dev/null || { echo "kelva-sim: could not remove namespace $ns." >&2; rc=1; }
  done
  rm -rf "$pstate"
  if [ $rc -eq 0 ]; then say "plant \"$plant\" is down."; fi
  return $rc
}
