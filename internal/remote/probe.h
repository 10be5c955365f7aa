// Recognising a KELVA controller: the probe that turns one sign-in attempt
// into the Device the controller list shows.
#pragma once

#include <string>

#include "internal/base/error.h"
#include "internal/model/model.h"
#include "internal/remote/client.h"
#include "internal/remote/sftp.h"

namespace kelva::remote {

// Canonicalises the host, dials it with the login, opens a file session,
// checks /var/www/KELVA, pins the presented key (with a store, only for a
// KELVA controller and only when nothing is pinned yet) and reads the UI
// version. Never fails: every outcome is a Device status ("kelva",
// "not_kelva", the statuses of ClassifyLogin, "error", "invalid"). Blocks for
// the connection's time (up to about 20 s for an unreachable host, more for a
// slow sign-in). Thread-safe (one connection per call).
model::Device Probe(const std::string& host, const Login& login);

// True when /var/www/KELVA exists and is a directory (following a link);
// false when missing or not a directory; other errors are returned.
base::Expected<bool> HasKELVA(FileSession& fs);

// The installed UI version ("" when none is found or AboutPage.php is
// missing), from /var/www/KELVA/config.php and AboutPage.php.
base::Expected<std::string> ReadUIVersion(FileSession& fs);

}  // namespace kelva::remote
