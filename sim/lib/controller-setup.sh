# The steps of a controller's init (lib/controller-init). Sourced inside the
# controller's namespaces: every path here is the controller's own once
# setup_filesystems has run. Expects the variables of the state's config.

setup_filesystems() {
  local fs=$1
  mkdir -p "$fs"
  mount -t tmpfs -o size=256m,mode=0755 "kelva-$name" "$fs"
  mkdir -p "$fs"/etc.up "$fs"/etc.wk "$fs"/usr
  # /usr gets its own file system so that `df /usr/bin` shows the controller's size.
  mount -t tmpfs -o "size=$v_usrbin,mode=0755" "kelva-$name-usr" "$fs/usr"
  mkdir -p "$fs"/usr/up "$fs"/usr/wk
  mount -t overlay overlay -o "lowerdir=/etc,upperdir=$fs/etc.up,workdir=$fs/etc.wk" /etc
  mount -t overlay overlay -o "lowerdir=/usr,upperdir=$fs/usr/up,workdir=$fs/usr/wk" /usr
  # The simulation's own files, copied while the checkout is still visible:
  # the controller's /var, /root, /tmp and /run below may hide wherever it
  # lives. The copy sits in the controller's /etc (its overlay's upper layer),
  # which is never hidden and is not on a file system whose size a test sets.
  local own=/etc/.kelva-sim
  mkdir -p "$own/sim" "$own/runtime"
  cp -r "$sim_dir/lib" "$sim_dir/controller" "$sim_dir/controller-bin" "$sim_dir/firmware" "$own/sim/"
  if [ -d "$sim_dir/../runtime/schema" ]; then cp -r "$sim_dir/../runtime/schema" "$own/runtime/"; fi
  sim_dir=$own/sim
  mkdir -p /usr/lib/kelva-sim
  cp "$state/../../kelva-clock.so" /usr/lib/kelva-sim/kelva-clock.so
  mount -t tmpfs -o size=128m,mode=0755 var /var
  mkdir -p /var/log /var/cache /var/tmp /var/lib/php/sessions /var/lib/sudo /var/www /var/spool
  chmod 1777 /var/tmp
  chmod 1733 /var/lib/php/sessions
  ln -s /run /var/run
  ln -s /run/lock /var/lock
  : >/var/log/wtmp
  : >/var/log/btmp
  : >/var/log/lastlog
  mount -t tmpfs -o "size=$v_www,mode=0755" www /var/www
  mount -t tmpfs -o size=64m,mode=0700 root /root
  mount -t tmpfs -o size=128m,mode=1777 tmp /tmp
  # The plant's inputs, copied while the state directory is still visible.
  mkdir -p /tmp/.kelva-sim
  local f
  for f in web.tar.gz cropctlbasic zoneinfo.tar.bz2; do
    if [ -f "$state/../../$f" ]; then cp "$state/../../$f" "/tmp/.kelva-sim/$f"; fi
  done
  # Last: this hides the machine's /run, and with it the state directory.
  mount -t tmpfs -o size=16m,mode=0755 run /run
  mkdir -p /run/lock /run/sshd /run/lighttpd
  chmod 0755 /run/sshd
}

setup_accounts() {
  if [ "$v_password_set" = yes ]; then
    usermod -p "$(printf '%s' "$password" | openssl passwd -6 -stdin)" root
  else
    usermod -p '' root
  fi
}

# The KELVA web application: the build's web package unpacked, or a small
# stand-in tree; "ui=" rewrites the version it declares (an older release).
setup_kelva_tree() {
  [ "$v_kelva" = yes ] || return 0
  mkdir -p /var/www/KELVA
  if [ -n "$web_package" ]; then
    tar -xzf /tmp/.kelva-sim/web.tar.gz -C /var/www/KELVA --no-same-owner
  else
    cat >/var/www/KELVA/config.php <<'EOF'
<?php
define('KELVA_UI_VERSION', '14.33');
EOF
    cat >/var/www/KELVA/AboutPage.php <<'EOF'
<?php
require_once __DIR__ . '/config.php';
?><!DOCTYPE html>
<html><head><title>About</title></head>
<body><h1>About</h1><p>UI version <?= htmlspecialchars(KELVA_UI_VERSION) ?></p></body></html>
EOF
    cat >/var/www/KELVA/MainMenu.php <<'EOF'
<?php require_once __DIR__ . '/config.php'; ?><!DOCTYPE html>
<html><head><title>Overview</title></head>
<body><header><span class="wordmark">KELVA™ Controls</span></header><main>Overview</main></body></html>
EOF
  fi
  if [ "$v_ui" != - ]; then
    sed -i -E "s/define\\s*\\(\\s*'KELVA_UI_VERSION'\\s*,\\s*'[^']*'\\s*\\)/define('KELVA_UI_VERSION', '$v_ui')/" \
      /var/www/KELVA/config.php
  fi
  chown -R www-data:www-data /var/www/KELVA
}

setup_services() {
  if [ "$v_web" != none ]; then /etc/init.d/lighttpd start; fi
  case $v_ssh in
    openssh) start_openssh ;;
    dropbear) start_dropbear ;;
    silent) write_ssh_facts "" enabled; start_silent_port 22 ;;
    none) write_ssh_facts "" enabled ;;
  esac
}

make_host_keys() {
  rm -f /etc/ssh/ssh_host_*
  ssh-keygen -q -t rsa -b 2048 -N "" -C "root@$name" -f /etc/ssh/ssh_host_rsa_key &
  ssh-keygen -q -t ed25519 -N "" -C "root@$name" -f /etc/ssh/ssh_host_ed25519_key
  ssh-keygen -q -t ecdsa -b 256 -N "" -C "root@$name" -f /etc/ssh/ssh_host_ecdsa_key
  wait
}

write_sshd_config() {
  local pw=yes kbd=yes empty=no
  case $v_auth in
    password) kbd=no ;;
    kbd) pw=no ;;
  esac
  [ "$v_password_set" = yes ] || empty=yes
  cat >/etc/ssh/sshd_config <<EOF
# Simulated controller $name
Port 22
ListenAddress 0.0.0.0
HostKey /etc/ssh/ssh_host_ed25519_key
HostKey /etc/ssh/ssh_host_ecdsa_key
HostKey /etc/ssh/ssh_host_rsa_key
PermitRootLogin yes
PubkeyAuthentication yes
PasswordAuthentication $pw
KbdInteractiveAuthentication $kbd
PermitEmptyPasswords $empty
UsePAM yes
UseDNS no
PrintMotd no
PrintLastLog no
PidFile none
MaxStartups 100:30:200
Subsystem sftp internal-sftp $( [ "$v_sftp" = nolist ] && echo "-P opendir" )
EOF
  # A minimal stack: keyboard-interactive needs PAM, and nodelay keeps a
  # wrong password from costing seconds.
  cat >/etc/pam.d/sshd <<'EOF'
auth     required pam_unix.so nullok nodelay
account  required pam_unix.so
password required pam_unix.so
session  required pam_env.so readenv=1 envfile=/etc/environment
session  required pam_unix.so
EOF
}

start_openssh() {
  make_host_keys
  write_sshd_config
  write_ssh_facts /run/sshd.pid "$( [ "$v_auth" = kbd ] && echo disabled || echo enabled )"
  setsid /usr/sbin/sshd -D -e -f /etc/ssh/sshd_config </dev/null >>/var/log/sshd.log 2>&1 &
  echo $! >/run/sshd.pid
  wait_listening 22
}

start_silent_port() {
  setsid perl "$sim_dir/lib/silent-port" "$1" </dev/null >>/var/log/silent-port.log 2>&1 &
  wait_listening "$1"
}

# wait_listening PORT: waits until something listens on TCP PORT.
wait_listening() {
  local hex tries
  hex=$(printf ':%04X' "$1")
  for tries in $(seq 200); do
    if awk -v p="$hex" '$4 == "0A" && substr($2, length($2) - 4) == p { found = 1 } END { exit !found }' \
        /proc/net/tcp; then
      return 0
    fi
    sleep 0.025
  done
  echo "$name: nothing listens on port $1" >&2
  return 1
}

# The controller's own files (init scripts, WBM page, configuration tools).
install_controller_files() {
  cp -r --no-preserve=ownership "$sim_dir/controller/." /
  chmod 0755 /etc/init.d/* 2>/dev/null || true
}

# The certificate the web server presents, by variant.
make_certificate() {
  local out=/etc/lighttpd/https-cert.pem tmp=/tmp/.cert
  mkdir -p "$tmp"
  case $v_cert in
    factory)
      cp "$sim_dir/firmware/certs/factory.pem" "$out"
      ;;
    rsa)
      openssl req -x509 -newkey rsa:2048 -sha256 -days 825 -nodes -subj "/O=KELVA/CN=$name" \
        -keyout "$tmp/key.pem" -out "$tmp/cert.pem" 2>/dev/null
      ;;
    ecdsa)
      openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -sha256 -days 825 -nodes \
        -subj "/O=KELVA/CN=$name" -keyout "$tmp/key.pem" -out "$tmp/cert.pem" 2>/dev/null
      ;;
    expired)
      # Made "in 2020" for one year.
      LD_PRELOAD=$(faketime_lib) FAKETIME='@2020-01-01 00:00:00' \
        openssl req -x509 -newkey rsa:2048 -sha256 -days 365 -nodes -subj "/O=KELVA/CN=$name" \
        -keyout "$tmp/key.pem" -out "$tmp/cert.pem" 2>/dev/null
      ;;
  esac
  if [ "$v_cert" != factory ]; then
    cat "$tmp/cert.pem" "$tmp/key.pem" >"$out"
  fi
  rm -rf "$tmp"
  chmod 0600 "$out"
}

faketime_lib() {
  local f
  for f in /usr/lib/*/faketime/libfaketime.so.1 /usr/lib/faketime/libfaketime.so.1; do
    [ -f "$f" ] && { echo "$f"; return; }
  done
}

# lighttpd as the firmware lays it out: lighttpd.conf including the links
# mode.conf and tls.conf.
setup_web() {
  [ "$v_web" = none ] && return 0
  local src="$sim_dir/firmware/lighttpd"
  [ "$v_webtls" = gnutls ] && src="$sim_dir/firmware/lighttpd-gnutls"
  rm -rf /etc/lighttpd
  mkdir -p /etc/lighttpd
  cp "$src"/*.conf /etc/lighttpd/
  ln -s "mode_$v_web.conf" /etc/lighttpd/mode.conf
  if [ "$v_layout" = plain ]; then
    cp "/etc/lighttpd/tls-$v_tls.conf" /etc/lighttpd/tls.conf
  else
    ln -s "tls-$v_tls.conf" /etc/lighttpd/tls.conf
  fi
  if [ "$v_layout" = edited ]; then
    printf '\n# Edited on site.\nserver.max-connections = 256\n' >>/etc/lighttpd/lighttpd.conf
  fi
  make_certificate
}

# Type label, firmware, time zone files, sudo, sqlite3, tar, the boot
# launcher: what the updater reads and runs on a controller.
setup_platform() {
  mkdir -p /etc/kelva-sim
  printf 'ORDER=750-8212\nFIRMWARE=%s\n' "$v_firmware" >/etc/kelva-sim/typelabel
  echo "$v_tz" >/etc/TZ
  local zi=/usr/share/zoneinfo
  if [ "$v_zones" = full ]; then
    full_zone_list >"$zi/zoneinfos"
  else
    cp "$sim_dir/firmware/zoneinfo/zoneinfos" "$zi/zoneinfos"
  fi
  cp "$zi/zoneinfos" "$zi/allzones"
  cp /tmp/.kelva-sim/zoneinfo.tar.bz2 "$zi/zoneinfo.tar.bz2"
  chmod 0644 "$zi/zoneinfos" "$zi/allzones" "$zi/zoneinfo.tar.bz2"
  if [ "$v_sudo" = yes ]; then
    printf '#!/bin/sh\n# sudo of a controller where everyone who logs in is root.\nwhile [ $# -gt 0 ]; do case $1 in -n|-E|-H|-S) shift ;; --) shift; break ;; *) break ;; esac; done\nexec "$@"\n' \
      >/usr/bin/sudo
    chmod 0755 /usr/bin/sudo
  else
    rm -f /usr/bin/sudo
  fi
  [ "$v_sqlite" = yes ] || rm -f /usr/bin/sqlite3
  [ "$v_pidof" = yes ] || rm -f /usr/bin/pidof /usr/sbin/pidof
  if [ "$v_tar" = nogzip ]; then
    mkdir -p /usr/lib/kelva-sim
    cp /usr/bin/tar /usr/lib/kelva-sim/tar
    cp "$sim_dir/controller-bin/tar-nogzip" /usr/bin/tar
    chmod 0755 /usr/bin/tar
  fi
  local launcher=""
  case $v_launcher in
    initd|respawn) launcher=/etc/init.d/runtime ;;
    rcd) launcher=/etc/rc.d/S98_runtime; mkdir -p /etc/rc.d ;;
  esac
  rm -f /etc/init.d/runtime
  if [ "$v_launcher" = respawn ]; then
    # Starts the runtime again, under a new PID, whenever it ends by itself
    # with a failure; one that ends cleanly or by a signal stays down.
    cat >"$launcher" <<'EOS'
#!/bin/sh
# Boot launcher of the control runtime, restarting it after a failure.
[ -x /usr/bin/cropctlbasic ] || exit 0
cd /
setsid sh -c 'while :; do sudo /usr/bin/cropctlbasic; rc=$?; [ $rc -ne 0 ] && [ $rc -lt 128 ] || exit 0; sleep 0.2; done' </dev/null >/dev/null 2>&1 &
exit 0
EOS
    chmod 0755 "$launcher"
  elif [ -n "$launcher" ]; then
    cat >"$launcher" <<'EOS'
#!/bin/sh
# Boot launcher of the control runtime.
[ -x /usr/bin/cropctlbasic ] || exit 0
cd /
setsid sudo /usr/bin/cropctlbasic </dev/null >/dev/null 2>&1 &
exit 0
EOS
    chmod 0755 "$launcher"
  fi
}

# Every zone and link of the machine's tzdata except Factory, one line
# "<zone> <TZ rule of its compiled file's footer> <zone>", in byte order: a
# controller whose list was already completed.
full_zone_list() {
  LC_ALL=C perl -e '
    my $d = "/usr/share/zoneinfo";
    my %names;
    open(my $zi, "<", "$d/tzdata.zi") or die "no $d/tzdata.zi\n";
    while (<$zi>) {
      my @w = split;
      $names{$w[1]} = 1 if @w > 1 && $w[0] eq "Z";
      $names{$w[2]} = 1 if @w > 2 && $w[0] eq "L";
    }
    delete $names{Factory};
    for my $z (sort keys %names) {
      open(my $f, "<:raw", "$d/$z") or die "no $d/$z\n";
      local $/;
      my ($rule) = <$f> =~ /\n([^\n]*)\n\z/ or die "$d/$z has no TZ footer\n";
      print "$z $rule $z\n";
    }'
}

# test.db and log.db from the runtime's schema, when it is in the tree, then
# the state "testdb=" and "logdb=" ask for.
setup_databases() {
  [ "$v_kelva" = yes ] && [ "$v_db" = yes ] || return 0
  local schema="$sim_dir/../runtime/schema" db
  for db in test log; do
    if [ -f "$schema/$db.sql" ]; then
      sqlite3 "/var/www/KELVA/$db.db" <"$schema/$db.sql" >/dev/null
      chown www-data:www-data "/var/www/KELVA/$db.db"
    fi
  done
  local test=/var/www/KELVA/test.db log=/var/www/KELVA/log.db
  case $v_testdb in
    damaged)
      # Page 4 (a table's b-tree page) overwritten, as a failing flash card leaves it.
      printf '\377%.0s' $(seq 16) | dd of="$test" bs=1 seek=$((4096 * 3)) conv=notrunc status=none
      ;;
    hotjournal)
      # A writer killed in the middle of a transaction large enough to spill
      # into the file: test.db is half written and its -journal is hot.
      killed_writer "$test" "$test-journal" - \
        'PRAGMA cache_size=10;' 'BEGIN;' 'CREATE TABLE KelvaKilledWriter(x);' \
        'WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 200) INSERT INTO KelvaKilledWriter SELECT randomblob(1000) FROM c;'
      ;;
    none) rm -f "$test" ;;
  esac
  case $v_logdb in
    leftover)
      # A reader of a WAL database killed while its transaction was open.
      killed_writer "$log" "$log-shm" "$log-wal" 'PRAGMA journal_mode=WAL;' 'BEGIN;' 'SELECT COUNT(*) FROM sqlite_master;'
      ;;
    none) rm -f "$log" ;;
  esac
}

# killed_writer DB FILLED ALSO SQL...: runs the SQL lines in sqlite3 on DB,
# waits until the file FILLED has content and ALSO exists ("-": no second
# file), then kills sqlite3 with SIGKILL, as a crash or a power cut would.
killed_writer() {
  local db=$1 filled=$2 also=$3 fifo=/tmp/.kelva-writer pid tries=0
  shift 3
  rm -f "$fifo"
  mkfifo "$fifo"
  sqlite3 "$db" <"$fifo" >/dev/null 2>&1 &
  pid=$!
  exec 7>"$fifo"
  printf '%s\n' "$@" >&7
  until [ -s "$filled" ] && { [ "$also" = - ] || [ -e "$also" ]; }; do
    tries=$((tries + 1))
    [ $tries -lt 400 ] || { echo "$name: the writer on $db left no $filled" >&2; kill -KILL "$pid"; return 1; }
    sleep 0.025
  done
  kill -KILL "$pid"
  wait "$pid" 2>/dev/null || true
  exec 7>&-
  rm -f "$fifo"
}

# The controller's own wall clock: every dynamically linked program loads
# the clock shim; the offset is the scenario's "clock=" in seconds.
setup_clock() {
  echo "$v_clock" >/etc/kelva-clock-offset
  echo /usr/lib/kelva-sim/kelva-clock.so >/etc/ld.so.preload
}

# The control runtime (the project's native build) and WAGO's PLC runtime
# stand-in, which holds the terminal bus lock.
setup_runtimes() {
  if [ "$v_plc" = yes ]; then
    cp /usr/bin/flock /usr/bin/plclinux_rt
    # With our runtime as well, both must be seen running: ours takes the bus
    # lock, so the stand-in then holds a lock file of its own (below).
    [ "$v_runtime" != none ] || setsid /usr/bin/plclinux_rt -n /run/dal.lock sleep infinity </dev/null >/dev/null 2>&1 &
  fi
  if [ "$v_runtime" != none ]; then
    mkdir -p /etc/kelva-kbus
    if [ "$v_kbus" = empty ]; then
      printf '# Nothing fitted on the terminal bus.\n' >/etc/kelva-kbus/kbus.conf
    else
      cp "$sim_dir/firmware/kbus.conf" /etc/kelva-kbus/kbus.conf
    fi
    cp /tmp/.kelva-sim/cropctlbasic /usr/bin/cropctlbasic
    # "nomarker": a build whose version marker is not in the program file.
    [ "$v_runtime" != nomarker ] || perl -0777 -pi -e 's/PLC_VER=/PLC_NOV=/g' /usr/bin/cropctlbasic
    # "older": the same build with a version marker one major release older,
    # padded to the marker's length, so an install runs without reinstalling.
    [ "$v_runtime" != older ] || perl -0777 -pi -e \
      's/PLC_VER=(\d+)\.(\d+)\.(\d+)/my $n = "PLC_VER=" . ($1 - 1) . ".$2.$3"; $n . ("\0" x (length($&) - length($n)))/ge' \
      /usr/bin/cropctlbasic
    chmod 0755 /usr/bin/cropctlbasic
    local l
    if [ "$v_cropctl" != alone ]; then
      for l in /etc/init.d/runtime /etc/rc.d/S98_runtime; do
        if [ -x "$l" ]; then "$l"; break; fi
      done
    fi
    # "cropctl": a process /usr/bin/cropctl (the name an older runtime ran
    # under; here a copy of sleep, which no bus lock stops) running instead of
    # cropctlbasic ("alone") or beside it ("both").
    if [ "$v_cropctl" != no ]; then
      cp /bin/sleep /usr/bin/cropctl
      setsid /usr/bin/cropctl infinity </dev/null >/dev/null 2>&1 &
    fi
    if [ "$v_plc" = yes ]; then
      setsid /usr/bin/plclinux_rt -n /run/plc-standin.lock sleep infinity </dev/null >/dev/null 2>&1 &
    fi
  fi
}

# What get_ssh_config answers: the server's pid file and its settings.
write_ssh_facts() {
  mkdir -p /etc/kelva-sim
  printf 'ssh_kind=%s\nssh_pidfile=%s\nssh_root=enabled\nssh_password=%s\n' "$v_ssh" "$1" "$2" >/etc/kelva-sim/ssh
}

# Dropbear, as controller firmware commonly ships it, with OpenSSH's
# sftp-server. Password logins only (Dropbear has no keyboard-interactive).
start_dropbear() {
  rm -rf /etc/dropbear
  mkdir -p /etc/dropbear
  dropbearkey -t rsa -s 2048 -f /etc/dropbear/dropbear_rsa_host_key >/dev/null 2>&1 &
  dropbearkey -t ed25519 -f /etc/dropbear/dropbear_ed25519_host_key >/dev/null 2>&1
  dropbearkey -t ecdsa -s 256 -f /etc/dropbear/dropbear_ecdsa_host_key >/dev/null 2>&1
  wait
  local blank=""
  [ "$v_password_set" = yes ] || blank=-B
  write_ssh_facts /run/dropbear.pid enabled
  echo "$blank" >/etc/kelva-sim/dropbear-flags
  setsid /usr/sbin/dropbear -F -E -p 22 -P /run/dropbear.pid $blank \
    -r /etc/dropbear/dropbear_ed25519_host_key -r /etc/dropbear/dropbear_ecdsa_host_key \
    -r /etc/dropbear/dropbear_rsa_host_key </dev/null >>/var/log/dropbear.log 2>&1 &
  wait_listening 22
}
