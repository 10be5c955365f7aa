// The write whitelist of the configuration jobs and the runtime install: the
// only paths on a controller the updater may write, create as a directory or
// remove. Every such operation is checked here before anything is sent to
// the controller (the Device of device.h does it for the jobs; the runtime
// install applies the same check to its own file operations).
//
// The list, tried in order, each a full match:
//   1  /etc/lighttpd/kelva                          the jobs' folder
//   2  /etc/lighttpd/kelva/lock                     the lock across PCs
//   3  /etc/lighttpd/kelva/backup
//   4  /etc/lighttpd/kelva/backup/<14 digits>       one settings backup
//   5  /etc/lighttpd/kelva/backup/<14 digits>/<f>   f: the seven known lighttpd
//        files, manifest.json, report.txt
//   6  /usr/share/zoneinfo/{zoneinfos,allzones,zoneinfo.tar.bz2}
//        optionally followed by .kelva-prev or .kelva-new
//   7  /usr/bin/cropctlbasic.new                    the runtime install
//   8  /root/kelva-deploy
//   9  /root/kelva-deploy/<14 digits>
//  10  /root/kelva-deploy/<14 digits>/{cropctlbasic,manifest.json}
//
// Web server settings themselves are never written as files: they change only
// through the controller maker's configuration tools.
//
// Pure and thread-safe.
#pragma once

#include <string_view>

#include "internal/base/error.h"

namespace kelva::configure {

// Success when the path matches one of the patterns above; otherwise the
// error "refusing to write " + path.
base::Error allowedWrite(std::string_view path);

}  // namespace kelva::configure
