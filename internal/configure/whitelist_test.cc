/*
 * Runs allowedWrite over one table of paths: every shape of the ten patterns that must pass, and
 * near misses that must fail with the exact message "refusing to write " followed by the path.
 */
#include "internal/configure/whitelist.h"

#include <gtest/gtest.h>

#include <string>

namespace kelva::configure {
namespace {

TEST(AllowedWrite, TheTenPatternsAndNothingElse) {
  struct Case {
    std::string path;
    bool allowed;
  };
  // The refused rows probe the anchors and alternations: a trailing slash, a suffix after lock, 13
  // and 15 digits, a file outside the named set, .. segments, a doubled leading slash, a trailing
  // newline and the empty path. The row built with length 26 keeps the embedded NUL and the x, so
  // the string passed on carries bytes past lock.
  const Case cases[] = {
      {"/etc/lighttpd/kelva", true},
      {"/etc/lighttpd/kelva/lock", true},
      {"/etc/lighttpd/kelva/backup", true},
      {"/etc/lighttpd/kelva/backup/20240501101112", true},
      {"/etc/lighttpd/kelva/backup/20240501101112/lighttpd.conf", true},
      {"/etc/lighttpd/kelva/backup/20240501101112/mode_http.conf", true},
      {"/etc/lighttpd/kelva/backup/20240501101112/mode_https.conf", true},
      {"/etc/lighttpd/kelva/backup/20240501101112/mode_http+https.conf", true},
      {"/etc/lighttpd/kelva/backup/20240501101112/mode_off.conf", true},
      {"/etc/lighttpd/kelva/backup/20240501101112/tls-standard.conf", true},
      {"/etc/lighttpd/kelva/backup/20240501101112/tls-strong.conf", true},
      {"/etc/lighttpd/kelva/backup/20240501101112/manifest.json", true},
      {"/etc/lighttpd/kelva/backup/20240501101112/report.txt", true},
      {"/usr/share/zoneinfo/zoneinfos", true},
      {"/usr/share/zoneinfo/allzones.kelva-prev", true},
      {"/usr/share/zoneinfo/zoneinfos.kelva-new", true},
      {"/usr/share/zoneinfo/zoneinfo.tar.bz2.kelva-new", true},
      {"/usr/bin/cropctlbasic.new", true},
      {"/root/kelva-deploy", true},
      {"/root/kelva-deploy/20240501101112", true},
      {"/root/kelva-deploy/20240501101112/cropctlbasic", true},
      {"/root/kelva-deploy/20240501101112/manifest.json", true},

      // The web server's own files, and anything near the allowed paths.
      {"/etc/lighttpd/lighttpd.conf", false},
      {"/etc/lighttpd/tls.conf", false},
      {"/etc/lighttpd/kelva/", false},
      {"/etc/lighttpd/kelva/lock.tmp", false},
      {"/etc/lighttpd/kelva/backup/2024050110111/manifest.json", false},   // 13 digits
      {"/etc/lighttpd/kelva/backup/202405011011123/manifest.json", false}, // 15 digits
      {"/etc/lighttpd/kelva/backup/20240501101112/tls.conf", false},
      {"/etc/lighttpd/kelva/backup/20240501101112/../../../lighttpd.conf", false},
      {"/etc/lighttpd/kelva/backup/../lock", false},
      {"/etc/lighttpd/kelva/backup/2024050110111x", false},
      {"/etc/lighttpd/kelva/backup/20240501101112/modeXhttp.conf", false},
      {"/etc/lighttpd/kelva/lock\n", false},
      {std::string("/etc/lighttpd/kelva/lock\0x", 26), false},
      {"//etc/lighttpd/kelva/lock", false},
      {"/usr/share/zoneinfo/Europe/Berlin", false},
      {"/usr/share/zoneinfo/zoneinfos.kelva-old", false},
      {"/usr/bin/cropctlbasic", false},
      {"/usr/bin/cropctlbasic.new.sh", false},
      {"/root/kelva-deploy/20240501101112/test.db", false},
      {"/root/.ssh/authorized_keys", false},
      {"", false},
  };
  for (const Case& c : cases) {
    // Each failure report carries the path that caused it.
    SCOPED_TRACE(c.path);
    base::Error err = allowedWrite(c.path);
    // !err is expected to be true exactly for the allowed rows.
    EXPECT_EQ(!err, c.allowed);
    if (!c.allowed) {
      // Refused paths must also produce the message built from the path itself.
      EXPECT_EQ(err.message(), "refusing to write " + c.path);
    }
  }
}

}  // namespace
}  // namespace kelva::configure
