# Helpers shared by the verbs of kelva-sim. Sourced, never run.
# Expects: plant, pstate, SIM_DIR.

die() {
  echo "kelva-sim: $*" >&2
  exit 1
}

say() {
  echo "kelva-sim: $*"
}

valid_name() {
  [[ $1 =~ ^[a-z0-9][a-z0-9-]{0,19}$ ]]
}

require_root() {
  [ "$(id -u)" -eq 0 ] || die "must run as root (it creates namespaces, mounts and interfaces)."
}

# Network namespace names. The plant name keeps plants apart.
pc_netns() {
  if [ "${1:-1}" = 2 ]; then echo "kelva-$plant-pc2"; else echo "kelva-$plant-pc"; fi
}
ctl_netns() {
  echo "kelva-$plant-c-$1"
}
rel_netns() {
  echo "kelva-$plant-r-$1"
}

# Release hosts: name address docroot, one line each.
release_list() {
  local d
  for d in "$pstate"/r/*/; do
    [ -f "$d/address" ] || continue
    echo "$(basename "$d") $(cat "$d/address") $(cat "$d/docroot")"
  done
}

controller_state() {
  local d="$pstate/c/$1"
  [ -d "$d" ] || die "no controller \"$1\" in plant \"$plant\" (is it up?)."
  echo "$d"
}

# The start time of a process in clock ticks since boot (field 22 of stat),
# recorded beside each PID so that a reused PID is never taken for ours.
proc_start() {
  local stat
  read -r stat 2>/dev/null <"/proc/$1/stat" || return 1
  stat=${stat##*) }
  set -- $stat
  # A zombie has ended; only its parent has not collected it yet.
  [ "$1" != Z ] || return 1
  echo "${20}"
}

# What /proc says of a process, for a log line when something ended early.
process_facts() {
  local stat
  if read -r stat 2>/dev/null <"/proc/$1/stat"; then echo "$stat"; else echo "PID $1 has ended"; fi
}

# pid_alive FILE: true if the "pid start" recorded in FILE is still running.
pid_alive() {
  local pid start now
  [ -f "$1" ] || return 1
  read -r pid start <"$1" || return 1
  now=$(proc_start "$pid") || return 1
  [ "$now" = "$start" ]
}

# The host PID of a controller's init, or failure if it is not running.
controller_pid() {
  local d
  d=$(controller_state "$1")
  pid_alive "$d/init.pid" || return 1
  read -r pid _ <"$d/init.pid"
  echo "$pid"
}

# controller_enter NAME CMD...: runs CMD in the controller's namespaces.
controller_enter() {
  local name=$1 pid
  shift
  pid=$(controller_pid "$name") || die "controller \"$name\" of plant \"$plant\" is not running."
  exec nsenter -t "$pid" -m -n -u -p --wd=/ -- "$@"
}

# controller_run NAME CMD...: as controller_enter, but returns.
controller_run() {
  local name=$1 pid
  shift
  pid=$(controller_pid "$name") || die "controller \"$name\" of plant \"$plant\" is not running."
  nsenter -t "$pid" -m -n -u -p --wd=/ -- "$@"
}

with_plant_lock() {
  mkdir -p "$STATE_ROOT"
  exec 8>"$STATE_ROOT/$plant.lock"
  flock 8
  "$@"
}

plant_status() {
  [ -f "$pstate/controllers" ] || { echo "plant \"$plant\" is not up."; return 3; }
  local name d state rc=0
  while read -r name; do
    d="$pstate/c/$name"
    if pid_alive "$d/init.pid"; then state=up; else state=down; rc=3; fi
    echo "$name $(cat "$d/address") $state $(cat "$d/variants")"
  done <"$pstate/controllers"
  return $rc
}
