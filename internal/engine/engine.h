// The web update engine: installs the carried web package into
// /var/www/KELVA on one controller, with a backup, verification and an
// automatic restore, never touching the controller's databases.
//
// One run: connect → check /var/www/KELVA → back the installed files up into
// a local temporary file and store it on the controller → upload the package
// to /tmp → unpack it → verify every file and the UI version → remove older
// backups. A failed unpack or verification unpacks the backup again. Every
// step is reported as an Event; exactly one final event (with an outcome:
// "success", "unchanged", "restored" or "restore_failed") ends every run.
#pragma once

#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "internal/base/sync.h"
#include "internal/engine/link.h"
#include "internal/model/model.h"
#include "internal/remote/client.h"

namespace kelva::engine {

// The input of one run.
struct Options {
  std::string Host;          // canonical host of the controller
  std::string_view Archive;  // the web package; must outlive the run
  remote::Login Login;       // credentials and the pinned host keys store
  std::function<void(const model::Event&)> OnProgress;  // may be empty
};

// What a run talks to; tests replace the controller and the clock.
struct Environment {
  Dialer Dial;                                   // SshDialer() for real runs
  const base::Clock* Clock = &base::Clock::Real();  // names the backup
  std::string TempDir;                           // "" = $TMPDIR, else /tmp
};

// Runs one update. Blocks the calling thread until the run is over;
// OnProgress is called on this thread, in order. `stop` is consulted before
// connecting and once more before the backup (the last point at which a
// cancellation is noticed). The SSH connection, the file session and the
// local temporary file never outlive the call.
void Run(std::stop_token stop, const Options& opts);
void Run(std::stop_token stop, const Options& opts, const Environment& env);

}  // namespace kelva::engine
