// The TLS profile change: switches the controller's web server between the
// firmware's two TLS profiles, Standard (TLS 1.0 to 1.3) and Strong (TLS 1.2
// only, forward-secret suites), through the firmware's own configuration
// tool, then checks from this PC that the web server answers and accepts
// what the new profile promises, and switches back by itself when it does
// not. Before anything changes it takes the configuration lock and leaves a
// settings backup on the controller (backup.h), and, when asked, a copy of
// that backup on this PC.
//
// Threading: runs on the job's thread, with that thread's Device; blocks for
// the whole change (a switch restarts the web server: about 10 s, at most
// 60 s for the switch and 30 s for each wait).
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/sync.h"
#include "internal/configure/backup.h"
#include "internal/configure/device.h"
#include "internal/configure/job.h"
#include "internal/configure/reach.h"

namespace kelva::configure {

inline constexpr std::chrono::seconds kSwitchTimeout{60};
inline constexpr std::chrono::seconds kReadBackTimeout{10};
inline constexpr std::chrono::seconds kWebBeforeTimeout{10};
inline constexpr std::chrono::seconds kWebAfterTimeout{30};

// "/etc/config-tools/config_https_tls cipher-list=<profile> restart-webserver=YES"
std::string switchCommand(const std::string& profile);
inline constexpr char kReadBackCommand[] = "/etc/config-tools/get_https_tls_config cipher-list";

// "strong" for "tls-strong", "standard" for "tls-standard", "" otherwise.
std::string targetProfile(const std::string& actionId);
// "Strong", "Standard"; the word itself for anything else.
std::string displayName(const std::string& profile);

struct ProfileChange {
  std::string Action;   // "tls-strong" or "tls-standard"
  std::string Version;  // the updater's version (manifest, report)
  TimePoint Now;        // the job's start: backup folder, manifest, report
  // Saves the backup's files on this PC and returns the path written; none:
  // no copy.
  std::function<base::Expected<std::string>(const FileMap& files)> SaveCopy;
  // The check after the switch counts as failed ("Check forced to fail for
  // testing."), so the switch back is exercised.
  bool FailCheck = false;
  // The job's connection signed in without a password: the backup's report
  // says so.
  bool EmptyPassword = false;
};

// Runs the change and returns its outcome: "unchanged" for every failure
// before the switch and for a switch the controller did not perform,
// "success", "restored" (the check failed and the previous profile is back
// and answering) or "restore_failed". Every failure ends in one final event;
// the lock (held from the end of preflight) is released after it. Decisions
// rest on the read-back of the profile, never on the switch command's own
// result; a switch that ran out of time is read back only after the web
// server had the time to come back.
//
// `clock` is the PC's clock for the lock's content.
std::string ChangeProfile(const base::Context& ctx, Device& device, Reach& reach,
                          const ProfileChange& change, const Progress& progress,
                          const base::Clock& clock = base::Clock::Real());

}  // namespace kelva::configure
