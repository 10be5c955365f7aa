# Release hosts of a plant: lighttpd serving static files over HTTP and
# HTTPS, each on its own address of the plant network, with a certificate
# from the plant's CA. Sourced by up.sh. See sim/README.md ("Release hosts").

# The test kit of the build (the signing key the build's updater trusts and
# the CA its release downloads trust): $KELVA_RELEASE_TEST_KIT, else the main
# build's. Empty when there is none.
release_kit() {
  if [ -n "${KELVA_RELEASE_TEST_KIT:-}" ]; then
    [ -f "$KELVA_RELEASE_TEST_KIT/ca.pem" ] || die "KELVA_RELEASE_TEST_KIT names $KELVA_RELEASE_TEST_KIT, which holds no ca.pem."
    readlink -f "$KELVA_RELEASE_TEST_KIT"
  elif [ -f "$REPO_DIR/build/main/release-test/ca.pem" ]; then
    echo "$REPO_DIR/build/main/release-test"
  fi
}

# The program a release host offers: $KELVA_RELEASE_ASSET, else the main
# build's browser shell. Empty when there is none.
release_asset() {
  if [ -n "${KELVA_RELEASE_ASSET:-}" ]; then
    [ -f "$KELVA_RELEASE_ASSET" ] || die "KELVA_RELEASE_ASSET names $KELVA_RELEASE_ASSET, which does not exist."
    readlink -f "$KELVA_RELEASE_ASSET"
  elif [ -x "$REPO_DIR/build/main/app/web/kelva-updater-web" ]; then
    echo "$REPO_DIR/build/main/app/web/kelva-updater-web"
  fi
}

# The CA that signs the release hosts' certificates: the kit's, or one made
# for this plant when there is no kit (then only clients told about
# $pstate/ca.pem trust it).
release_ca() {
  local kit
  kit=$(release_kit)
  if [ -n "$kit" ] && [ -f "$kit/ca-key.pem" ]; then
    echo "$kit"
    return
  fi
  if [ ! -f "$pstate/ca/ca.pem" ]; then
    mkdir -p "$pstate/ca"
    (umask 077; openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
      -keyout "$pstate/ca/ca-key.pem" -out "$pstate/ca/ca.pem" -days 30 \
      -subj "/CN=KELVA simulated plant $plant CA" -addext basicConstraints=critical,CA:TRUE \
      -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null)
  fi
  echo "$pstate/ca"
}

release_prepare() {
  local i=$1 name=${rel_names[$1]} addr=${rel_addrs[$1]} rate=${rel_rates[$1]} d ca
  d="$pstate/r/$name"
  mkdir -p "$d/www"
  echo "$addr" >"$d/address"
  echo "$d/www" >"$d/docroot"
  ca=$(release_ca)
  cp "$ca/ca.pem" "$d/ca.pem"
  (umask 077; openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=$name" \
    -keyout "$d/server-key.pem" -out "$d/server.csr" 2>/dev/null)
  printf 'subjectAltName=IP:%s,DNS:%s\nextendedKeyUsage=serverAuth\n' "$addr" "$name" >"$d/server.ext"
  openssl x509 -req -in "$d/server.csr" -CA "$ca/ca.pem" -CAkey "$ca/ca-key.pem" \
    -set_serial "0x$(openssl rand -hex 8)" -days 30 -sha256 -extfile "$d/server.ext" -out "$d/server.pem" 2>/dev/null
  rm -f "$d/server.csr" "$d/server.ext"
  cat >"$d/lighttpd.conf" <<CONF
# A release host of the simulated plant: static files of $d/www.
server.modules = ( "mod_alias", "mod_redirect", "mod_openssl" )
server.document-root = "$d/www"
server.bind = "$addr"
server.port = 80
server.tag = "kelva-release"
# Tests rewrite files while it serves: no cached sizes or times.
server.stat-cache-engine = "disable"
mimetype.assign = ( ".html" => "text/html; charset=utf-8", ".json" => "application/json", "" => "application/octet-stream" )
\$HTTP["url"] =~ "/downloads$" { mimetype.assign = ( "" => "text/html; charset=utf-8" ) }
\$SERVER["socket"] == "$addr:443" {
  ssl.engine = "enable"
  ssl.pemfile = "$d/server.pem"
  ssl.privkey = "$d/server-key.pem"
}
# /slow/PATH is PATH at $rate KiB/s; /moved/PATH redirects to /PATH.
alias.url = ( "/slow/" => "$d/www/" )
\$HTTP["url"] =~ "^/slow/" { connection.kbytes-per-second = $rate }
url.redirect = ( "^/moved/(.*)$" => "/\$1" )
CONF
  [ "${rel_offers[$i]}" = - ] || release_offer "$d" "$addr" "${rel_offers[$i]}"
}

# Publishes a signed page offering VERSION: the release asset under
# KELVA-Updater-VERSION and /downloads with its manifest.
release_offer() {
  local d=$1 addr=$2 version=$3 kit asset file size sum manifest sig
  kit=$(release_kit)
  asset=$(release_asset)
  if [ -z "$kit" ] || [ ! -f "$kit/signing-key.pem" ]; then
    echo "no test signing key (build the updater first): $version is not offered" >>"$d/log"
    return 0
  fi
  file="KELVA-Updater-$version"
  if [ -n "$asset" ]; then
    cp "$asset" "$d/www/$file"
  else
    printf '#!/bin/sh\necho "KELVA Updater %s (a stand-in of the simulated plant)"\n' "$version" >"$d/www/$file"
  fi
  size=$(stat -c %s "$d/www/$file")
  sum=$(sha256sum "$d/www/$file" | cut -d' ' -f1)
  manifest=$(printf '{"version":"%s","published":"%s","linux":{"url":"https://%s/%s","filename":"%s","size":%s,"sha256":"%s"}}' \
    "$version" "$(date -u +%Y-%m-%d)" "$addr" "$file" "$file" "$size" "$sum")
  printf '%s' "$manifest" >"$d/www/manifest.json"
  sig=$(openssl pkeyutl -sign -rawin -inkey "$kit/signing-key.pem" -in "$d/www/manifest.json" | base64 -w0)
  cat >"$d/www/downloads" <<PAGE
<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>KELVA downloads</title></head>
<body>
<h1>KELVA Updater</h1>
<p><span id="kelva-updater-latest" data-manifest="$(printf '%s' "$manifest" | base64 -w0)"
   data-signature="$sig">KELVA Updater $version</span></p>
</body></html>
PAGE
}

release_start() {
  local name=${rel_names[$1]} d
  d="$pstate/r/$name"
  setsid ip netns exec "$(rel_netns "$name")" lighttpd -D -f "$d/lighttpd.conf" </dev/null >>"$d/log" 2>&1 8>&- &
  local pid=$! start
  if ! start=$(proc_start "$pid"); then start=gone; fi
  echo "$pid $start" >"$d/lighttpd.pid"
}

release_wait_ready() {
  local name=$1 d addr tries=0
  d="$pstate/r/$name"
  addr=$(cat "$d/address")
  while [ $tries -lt 200 ]; do
    if ip netns exec "$(pc_netns)" bash -c "exec 3<>/dev/tcp/$addr/443" 2>/dev/null; then return 0; fi
    pid_alive "$d/lighttpd.pid" || break
    sleep 0.05
    tries=$((tries + 1))
  done
  echo "--- log of release host $name:" >&2
  tail -n 20 "$d/log" >&2 || true
  return 1
}
