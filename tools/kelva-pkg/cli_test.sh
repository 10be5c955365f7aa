#!/usr/bin/env bash
# kelva-pkg as the build runs it: build twice gives the same bytes, GNU tar
# reads the result as packed, inspect reports and exits as documented.
set -euo pipefail
pkg=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

mkdir -p "$work/tree/assets" "$work/tree/partials"
printf "<?php\ndefine('KELVA_UI_VERSION', '14.33');\n" >"$work/tree/config.php"
printf 'about\n' >"$work/tree/AboutPage.php"
printf 'css\n' >"$work/tree/assets/app.css"
printf 'nav\n' >"$work/tree/partials/nav.php"
long=partials/$(printf 'n%.0s' {1..120}).php  # needs a pax record: its header must not vary either
printf 'long\n' >"$work/tree/$long"

out=$("$pkg" build "$work/tree" "$work/a.tar.gz") || fail "build exited $?"
[ "$out" = "14.33 5" ] || fail "build printed '$out'"
touch -d '2001-02-03' "$work/tree/config.php"  # times on disk do not matter
"$pkg" build "$work/tree" "$work/b.tar.gz" >/dev/null
cmp "$work/a.tar.gz" "$work/b.tar.gz" || fail "two builds differ"
[ ! -e "$work/a.tar.gz.tmp" ] || fail "temporary file left behind"

listing=$(tar -tvzf "$work/a.tar.gz" --numeric-owner --utc | awk '{print $1, $2, $4, $5, $6}')
want="drwxr-xr-x 0/0 1970-01-01 00:00 assets/
drwxr-xr-x 0/0 1970-01-01 00:00 partials/
-rw-r--r-- 0/0 1970-01-01 00:00 AboutPage.php
-rw-r--r-- 0/0 1970-01-01 00:00 assets/app.css
-rw-r--r-- 0/0 1970-01-01 00:00 config.php
-rw-r--r-- 0/0 1970-01-01 00:00 partials/nav.php
-rw-r--r-- 0/0 1970-01-01 00:00 $long
-rw-r--r-- 0/0 1970-01-01 00:00 MANIFEST.sha256"
[ "$listing" = "$want" ] || fail "tar lists:
$listing"
mkdir "$work/x"
tar -xzf "$work/a.tar.gz" -C "$work/x"
(cd "$work/x" && sha256sum --quiet -c MANIFEST.sha256) || fail "sha256sum disagrees with the manifest"
[ "$(od -An -tx1 -j4 -N4 "$work/a.tar.gz" | tr -d ' ')" = "00000000" ] || fail "gzip carries a time stamp"

out=$("$pkg" inspect "$work/a.tar.gz") || fail "inspect exited $?"
[ "$out" = "14.33 5" ] || fail "inspect printed '$out'"

set +e
err=$("$pkg" inspect "$work/tree/config.php" 2>&1 >/dev/null); rc=$?
[ $rc -eq 1 ] || fail "inspect of a non-package exited $rc"
[ "$err" = "package is not a gzip archive: gzip: invalid header" ] || fail "inspect said '$err'"

tar -czf "$work/nomanifest.tar.gz" -C "$work/tree" config.php
out=$("$pkg" inspect "$work/nomanifest.tar.gz" 2>&1); rc=$?
[ $rc -eq 1 ] && [ "$out" = "package has no MANIFEST.sha256" ] || fail "inspect without manifest: $rc '$out'"

"$pkg" inspect "$work/missing.tar.gz" >/dev/null 2>&1; rc=$?
[ $rc -eq 1 ] || fail "inspect of a missing file exited $rc"
"$pkg" inspect >/dev/null 2>&1; rc=$?
[ $rc -eq 2 ] || fail "usage error exited $rc"

printf 'x' >"$work/tree/test.db"
err=$("$pkg" build "$work/tree" "$work/c.tar.gz" 2>&1); rc=$?
[ $rc -eq 1 ] && [ "$err" = "kelva-pkg: test.db: archive must not contain databases" ] || fail "build with a database: $rc '$err'"
[ ! -e "$work/c.tar.gz" ] || fail "refused package was written"
echo ok
