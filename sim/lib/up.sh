# `kelva-sim up`: reads a scenario and brings its plant up. Sourced.

. "$SIM_DIR/lib/down.sh"
. "$SIM_DIR/lib/scenario.sh"
. "$SIM_DIR/lib/release.sh"

REPO_DIR=$(cd "$SIM_DIR/.." && pwd)

# Programs the plant needs, with the Debian package that brings each.
required_tools=(
  "ip:iproute2" "unshare:util-linux" "nsenter:util-linux" "flock:util-linux"
  "sshd:openssh-server" "ssh-keygen:openssh-client" "openssl:openssl" "perl:perl-base"
  "usermod:passwd" "tar:tar" "gzip:gzip" "bzip2:bzip2" "cc:gcc" "strip:binutils" "lighttpd:lighttpd"
  "php-cgi:php-cgi" "sqlite3:sqlite3" "dropbear:dropbear-bin" "dropbearkey:dropbear-bin"
  "/usr/lib/sftp-server:openssh-sftp-server" "/usr/lib/lighttpd/mod_openssl.so:lighttpd-mod-openssl"
  "/usr/lib/lighttpd/mod_gnutls.so:lighttpd-mod-gnutls"
)

check_tools() {
  local entry tool pkg missing=()
  for entry in "${required_tools[@]}" "$@"; do
    tool=${entry%%:*}
    pkg=${entry#*:}
    if ! PATH=/usr/sbin:/usr/bin:/sbin:/bin:$PATH command -v "$tool" >/dev/null 2>&1 &&
       [ ! -e "$tool" ]; then
      missing+=("$tool (Debian package $pkg)")
    fi
  done
  if [ ${#missing[@]} -gt 0 ]; then
    die "cannot bring the plant up: missing ${missing[*]}; run scripts/setup."
  fi
}

resolve_scenario() {
  local s=$1
  if [ -f "$s" ]; then readlink -f "$s"; return; fi
  [ -f "$SIM_DIR/scenarios/$s" ] || die "no scenario \"$s\" (looked for $s and $SIM_DIR/scenarios/$s)."
  echo "$SIM_DIR/scenarios/$s"
}

# The web package installed into every KELVA controller: $KELVA_WEB_PACKAGE,
# else the main build's, else none (a small stand-in tree is installed).
web_package() {
  if [ -n "${KELVA_WEB_PACKAGE:-}" ]; then
    [ -f "$KELVA_WEB_PACKAGE" ] || die "KELVA_WEB_PACKAGE names $KELVA_WEB_PACKAGE, which does not exist."
    readlink -f "$KELVA_WEB_PACKAGE"
  elif [ -f "$REPO_DIR/build/main/webapp/kelva-web.tar.gz" ]; then
    echo "$REPO_DIR/build/main/webapp/kelva-web.tar.gz"
  fi
}

# The native build of the control runtime, for controllers with
# "runtime=cropctlbasic": $KELVA_RUNTIME_BINARY, else the main build's.
runtime_binary() {
  if [ -n "${KELVA_RUNTIME_BINARY:-}" ]; then
    [ -x "$KELVA_RUNTIME_BINARY" ] || die "KELVA_RUNTIME_BINARY names $KELVA_RUNTIME_BINARY, which is not a program."
    readlink -f "$KELVA_RUNTIME_BINARY"
  elif [ -x "$REPO_DIR/build/main/runtime/cropctlbasic" ]; then
    echo "$REPO_DIR/build/main/runtime/cropctlbasic"
  fi
}

# What makes two bring-ups the same plant: the scenario text and the inputs.
plant_fingerprint() {
  local scen=$1 pkg
  pkg=$(web_package)
  {
    cat "$scen"
    echo "web=$pkg"
    [ -n "$pkg" ] && stat -c '%s %Y' "$pkg"
    echo "runtime=$(runtime_binary)"
    local kit asset
    kit=$(release_kit)
    asset=$(release_asset)
    echo "release kit=$kit asset=$asset"
    [ -z "$kit" ] || cat "$kit"/*.pem
    [ -z "$asset" ] || stat -c '%s %Y' "$asset"
    cat "$SIM_DIR"/lib/*.sh "$SIM_DIR"/lib/controller-init "$SIM_DIR"/clock/kelva-clock.c "$SIM_DIR"/controller-bin/*
  } | sha256sum | cut -d' ' -f1
}

plant_all_alive() {
  local name
  [ -f "$pstate/controllers" ] || return 1
  [ -e "/run/netns/$(pc_netns)" ] || return 1
  while read -r name; do
    pid_alive "$pstate/c/$name/init.pid" || return 1
  done <"$pstate/controllers"
  for name in "$pstate"/r/*/; do
    [ -d "$name" ] || continue
    pid_alive "$name/lighttpd.pid" || return 1
  done
}

plant_up() {
  local scen
  scen=$(resolve_scenario "$1")
  check_tools
  with_plant_lock plant_up_locked "$scen"
}

plant_up_locked() {
  local scen=$1 fp
  fp=$(plant_fingerprint "$scen")
  if [ -f "$pstate/fingerprint" ] && [ "$(cat "$pstate/fingerprint")" = "$fp" ] && plant_all_alive; then
    say "plant \"$plant\" is already up."
    plant_status
    return 0
  fi
  if [ -d "$pstate" ] || leftover_netns | grep -q .; then
    plant_down >/dev/null
  fi
  scenario_parse "$scen"
  local rt="" s
  for s in "${ctl_settings[@]}"; do
    if [[ $s == *"v_runtime=cropctlbasic"* || $s == *"v_runtime=nomarker"* || $s == *"v_runtime=older"* ]]; then
      rt=$(runtime_binary)
      [ -n "$rt" ] || die "scenario $scen runs cropctlbasic, but there is none: build it (cmake --build build/main --target cropctlbasic) or set KELVA_RUNTIME_BINARY."
    fi
  done
  mkdir -p "$pstate/c"
  cp "$scen" "$pstate/scenario"
  trap 'echo "kelva-sim: bring-up failed; removing what was made." >&2; plant_down >/dev/null 2>&1 || true' ERR
  set -E
  if [ -n "$(web_package)" ]; then cp "$(web_package)" "$pstate/web.tar.gz"; fi
  # Stripped, as installed on a controller (a debug build does not fit a small /usr).
  if [ -n "$rt" ]; then strip --strip-debug -o "$pstate/cropctlbasic" "$rt"; fi
  # The clock shim compiles while the network is made.
  cc -shared -fPIC -O2 -Wall -o "$pstate/kelva-clock.so" "$SIM_DIR/clock/kelva-clock.c" -ldl &
  local ccpid=$!
  # The firmware's compiled zone data (every zone, as the firmware carries
  # it: larger than a 64 KiB read), made once for all controllers.
  (cd /usr/share && tar -cjf "$pstate/zoneinfo.tar.bz2" --owner=0 --group=0 --sort=name \
    --exclude=zoneinfo/posix --exclude=zoneinfo/right zoneinfo) &
  local zipid=$!
  plant_network
  local i pkg
  pkg=$(web_package)
  : >"$pstate/controllers"
  for i in "${!ctl_names[@]}"; do
    controller_prepare "$i" "$pkg"
    echo "${ctl_names[$i]}" >>"$pstate/controllers"
  done
  wait "$ccpid" || die "could not compile the clock shim sim/clock/kelva-clock.c."
  wait "$zipid" || die "could not pack the zone data of /usr/share/zoneinfo."
  for i in "${!ctl_names[@]}"; do
    controller_start "$i"
  done
  for i in "${!rel_names[@]}"; do
    release_prepare "$i"
    release_start "$i"
  done
  for i in "${!ctl_names[@]}"; do
    controller_record "$i"
  done
  local failed=""
  for i in "${!ctl_names[@]}"; do
    if controller_wait_ready "${ctl_names[$i]}"; then
      say "${ctl_names[$i]} ${ctl_addrs[$i]} up $(cat "$pstate/c/${ctl_names[$i]}/variants")"
    else
      failed="$failed ${ctl_names[$i]}"
    fi
  done
  for i in "${!rel_names[@]}"; do
    if release_wait_ready "${rel_names[$i]}"; then
      say "${rel_names[$i]} ${rel_addrs[$i]} up release host$([ "${rel_offers[$i]}" = - ] || echo " offering ${rel_offers[$i]}")"
    else
      failed="$failed ${rel_names[$i]}"
    fi
  done
  if [ -n "$failed" ]; then
    for name in $failed; do
      [ -d "$pstate/c/$name" ] || continue
      echo "--- log of $name:" >&2
      tail -n 20 "$pstate/c/$name/log" >&2 || true
    done
    trap - ERR
    plant_down >/dev/null 2>&1 || true
    die "controllers did not come up:$failed."
  fi
  trap - ERR
  echo "$fp" >"$pstate/fingerprint"
  say "plant \"$plant\" is up: PC $pc_addr, $(pc_netns)."
}

plant_network() {
  local pcns i
  pcns=$(pc_netns)
  # One ip process per namespace: forks are what a busy machine is slow at.
  {
    echo "netns add $pcns"
    [ -z "$pc2_addr" ] || echo "netns add $(pc_netns 2)"
    for i in "${!ctl_names[@]}"; do echo "netns add kelva-$plant-c-${ctl_names[$i]}"; done
    for i in "${!rel_names[@]}"; do echo "netns add $(rel_netns "${rel_names[$i]}")"; done
  } | ip -batch -
  {
    echo "link set lo up"
    echo "link add br0 type bridge"
    echo "addr add $pc_addr/24 dev br0"
    echo "link set br0 up"
    if [ -n "$pc2_addr" ]; then
      echo "link add vpc2 type veth peer name eth0 netns $(pc_netns 2)"
      echo "link set vpc2 master br0 up"
    fi
    for i in "${!ctl_names[@]}"; do
      echo "link add v$i type veth peer name eth0 netns kelva-$plant-c-${ctl_names[$i]}"
      echo "link set v$i master br0 up"
    done
    for i in "${!rel_names[@]}"; do
      echo "link add vr$i type veth peer name eth0 netns $(rel_netns "${rel_names[$i]}")"
      echo "link set vr$i master br0 up"
    done
  } | ip -n "$pcns" -batch -
  if [ -n "$pc2_addr" ]; then
    printf '%s\n' "link set lo up" "addr add $pc2_addr/24 dev eth0" "link set eth0 up" |
      ip -n "$(pc_netns 2)" -batch -
  fi
  for i in "${!ctl_names[@]}"; do
    printf '%s\n' "link set lo up" "addr add ${ctl_addrs[$i]}/24 dev eth0" "link set eth0 up" |
      ip -n "kelva-$plant-c-${ctl_names[$i]}" -batch -
  done
  for i in "${!rel_names[@]}"; do
    printf '%s\n' "link set lo up" "addr add ${rel_addrs[$i]}/24 dev eth0" "link set eth0 up" |
      ip -n "$(rel_netns "${rel_names[$i]}")" -batch -
  done
  echo "$pc_addr" >"$pstate/pc-address"
}

controller_prepare() {
  local i=$1 pkg=$2 name=${ctl_names[$1]} d
  d="$pstate/c/$name"
  mkdir -p "$d"
  echo "${ctl_addrs[$i]}" >"$d/address"
  echo "${ctl_variants[$i]}" >"$d/variants"
  (umask 077; printf '%s' "${ctl_passwords[$i]}" >"$d/password")
  {
    printf 'name=%q\naddress=%q\n' "$name" "${ctl_addrs[$i]}"
    printf 'web_package=%q\nsim_dir=%q\n' "$pkg" "$SIM_DIR"
    printf 'runtime_binary=%q\n' "$([ -f "$pstate/cropctlbasic" ] && echo yes)"
    printf '%s\n' "${ctl_settings[$i]}"
  } >"$d/config"
  : >"$d/ready"
}

# Starts a controller's init; its PID is recorded by controller_record.
controller_start() {
  local name=${ctl_names[$1]} d
  d="$pstate/c/$name"
  setsid ip netns exec "$(ctl_netns "$name")" \
    unshare --mount --uts --pid --fork --mount-proc --propagation private --kill-child=SIGKILL \
    "$SIM_DIR/lib/controller-init" "$d" </dev/null >>"$d/log" 2>&1 8>&- &
  local upid=$! start
  # (A failing command inside $(...) would run the ERR trap in that subshell.)
  if ! start=$(proc_start "$upid"); then start=gone; fi
  echo "$upid $start" >"$d/unshare.pid"
}

controller_record() {
  local d="$pstate/c/${ctl_names[$1]}" upid cpid start comm tries=0
  read -r upid _ <"$d/unshare.pid"
  # The job is setsid, then ip, then unshare, whose one child is the init.
  # Children seen before the exec of unshare are ip's own short-lived ones.
  while [ $tries -lt 250 ]; do
    comm=""
    read -r comm 2>/dev/null <"/proc/$upid/comm" || true
    [ -n "$comm" ] || break
    if [ "$comm" = unshare ]; then
      cpid=""
      read -r cpid _ 2>/dev/null <"/proc/$upid/task/$upid/children" || true
      if [ -n "$cpid" ] && start=$(proc_start "$cpid"); then
        echo "$cpid $start" >"$d/init.pid"
        return 0
      fi
    fi
    sleep 0.02
    tries=$((tries + 1))
  done
  echo "init did not start: $(process_facts "$upid")" >>"$d/log"
}

# Logs how a controller's init ended: its unshare (a child of this shell)
# exits with the init's status.
controller_ended() {
  local d="$pstate/c/$1" upid rc=0 tries=0
  read -r upid _ <"$d/unshare.pid" || return 0
  while [ -e "/proc/$upid" ] && [ $tries -lt 50 ]; do
    [ "$(process_facts "$upid" | sed 's/.*) \(.\).*/\1/')" = Z ] && break
    sleep 0.02
    tries=$((tries + 1))
  done
  if [ $tries -lt 50 ]; then
    wait "$upid" 2>/dev/null || rc=$?
    echo "init ended with status $rc" >>"$d/log"
  else
    echo "init ended; its unshare is still running: $(process_facts "$upid")" >>"$d/log"
  fi
}

controller_wait_ready() {
  local d="$pstate/c/$1" tries=0 line
  while [ $tries -lt 600 ]; do
    line=""
    read -r line 2>/dev/null <"$d/ready" || true
    [ "$line" = ready ] && return 0
    if ! pid_alive "$d/init.pid"; then controller_ended "$1"; return 1; fi
    sleep 0.05
    tries=$((tries + 1))
  done
  echo "not ready after 30 s" >>"$d/log"
  return 1
}
