# The steps of a controller's init (lib/controller-init). Sourced inside the
# controller's namespaces: every path here is the controller's own once
# setup_filesystems has run. Expects the variables of the state's config.

setup_filesystems() {
  local fs=$1
  mkdir -p "$fs"
  mount -t tmpfs -o size=256m,mode=0755 "kelva-$name" "$fs"
  mkdir -p "$fs"/etc.up "$fs"/etc.wk "$fs"/usr.up "$fs"/usr.wk
  mount -t overlay overlay -o "lowerdir=/etc,upperdir=$fs/etc.up,workdir=$fs/etc.wk" /etc
  mount -t overlay overlay -o "lowerdir=/usr,upperdir=$fs/usr.up,workdir=$fs/usr.wk" /usr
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
    tar -xzf "$web_package" -C /var/www/KELVA --no-same-owner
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
  case $v_ssh in
    openssh) start_openssh ;;
    dropbear) start_dropbear ;;
    silent) start_silent_port 22 ;;
    none) ;;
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
Subsystem sftp internal-sftp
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
  /etc/init.d/lighttpd start
}
