// The runtime install: replaces the control runtime /usr/bin/cropctlbasic on
// one controller with the build this updater carries, while the plant is
// live. It refuses unless a swap is safe, saves the running program and both
// databases under /root/kelva-deploy/<UTC stamp>, copies the new program
// beside the old one and verifies it, stops every running control runtime,
// moves the new program into place, starts it with the controller's boot
// launcher and watches it (two minutes by default). A new runtime that does
// not start or does not pass the watch is replaced by the previous one again.
//
// Steps, in order: "preflight", "backup", "stage", "switch", "check", and
// "restore" when the previous runtime is put back. Percent is always 0. The
// last event carries the outcome: "success", "unchanged", "restored" or
// "restore_failed".
//
// The steps themselves (preconditions, backup, stop, watch, ...) are in
// runtime_steps.h.
//
// Threading: a job, its RuntimeHost and its callbacks belong to one thread
// (the job's background task).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "internal/base/error.h"
#include "internal/base/sync.h"
#include "internal/configure/device.h"
#include "internal/configure/health.h"
#include "internal/configure/job.h"
#include "internal/model/runtime.h"
#include "internal/remote/client.h"
#include "internal/remote/sftp.h"

namespace kelva::configure {

inline constexpr char kStage[] = "stage";
inline constexpr char kSwitch[] = "switch";

inline constexpr char kRuntimePath[] = "/usr/bin/cropctlbasic";
inline constexpr char kRuntimeStaged[] = "/usr/bin/cropctlbasic.new";
inline constexpr char kDeployRoot[] = "/root/kelva-deploy";
// The only two boot launchers the install runs.
inline constexpr const char* kLaunchers[] = {"/etc/init.d/runtime", "/etc/rc.d/S98_runtime"};

inline constexpr std::chrono::seconds kDefaultWatch{120};
inline constexpr std::chrono::seconds kDefaultPoll{10};

// What the install needs of a controller connection: the health reader's
// commands and file reads (Health: Run, Open, ReadDir, ReadLink, Stat) and
// the writes. Every write, directory creation and removal is checked against
// the write whitelist first ("refusing to write " + path; nothing is sent).
class RuntimeHost : public Health {
 public:
  // Creates a new file; fails when anything exists at the path.
  virtual base::Error CreateExclusive(const std::string& path, const std::string& data,
                                      uint32_t perm) = 0;
  // Creates the directory and missing parents, then sets its bits to 0700.
  virtual base::Error MkdirAll(const std::string& path) = 0;
  // The modification time, by the controller's clock.
  virtual base::Expected<TimePoint> ModTime(const std::string& path) = 0;
  // Removes a file.
  virtual base::Error Remove(const std::string& path) = 0;
  // Creates or truncates the file, sets its permission bits, writes the bytes.
  virtual base::Error WriteFile(const std::string& path, const std::string& data, uint32_t perm) = 0;
};

// sshRuntimeHost: Run is remote::RunTimeout; Open, ReadDir, ReadLink and Stat
// are the file session's; the writes are those of the configuration jobs'
// device (NewSSHDevice), whitelist included. Neither argument is owned; both
// must outlive the host.
std::unique_ptr<RuntimeHost> NewSSHRuntimeHost(remote::CommandRunner& commands,
                                               remote::FileSession& files);

// The input of one install.
struct RuntimeInstallRequest {
  std::string Program;      // the new runtime program
  model::RuntimeInfo Info;  // what is known of it (its digest is checked again)
  std::string Updater;      // the updater's effective version, for the backup's manifest
  TimePoint Now;            // the job's start: names the backup, given to the health reader
  bool Reinstall = false;   // allow installing the version the controller already runs
  bool FailCheck = false;   // the check fails after it has run (testing aid)
  Progress Emit;            // receives every event; may be empty
  std::chrono::nanoseconds Watch{0};  // how long the new runtime is watched; 120 s when 0
  std::chrono::nanoseconds Poll{0};   // pause between looks; 10 s when 0
  std::function<void(std::chrono::nanoseconds)> Sleep;  // the real clock's sleep when empty
  // Told true when the job enters a span in which it alone can bring a
  // runtime back (from the stop of the old runtime to the start of the new
  // one, and a restore), false when it has left it. May be empty.
  std::function<void(bool inside)> Critical;
  // The PC's clock, for the lock's content; the real one when null.
  const base::Clock* Clock = nullptr;
};

// Runs the install on the controller behind `host` and returns its outcome,
// which is also in the last event. Never fails otherwise. The configuration
// lock is held from the end of the preflight to after the last event.
std::string InstallRuntime(RuntimeHost& host, const RuntimeInstallRequest& request);

// One signed-in connection and its file session, seen as a RuntimeHost.
// Destroying it closes the file session, then the connection.
class RuntimeLink {
 public:
  virtual ~RuntimeLink() = default;
  virtual RuntimeHost& host() = 0;
};

// Connects to a canonical host. Errors as those of Dialer (job.h): a sign-in
// failure is remote::Dial's error, a file session failure carries
// FileSessionFailed.
using RuntimeDialer = std::function<base::Expected<std::unique_ptr<RuntimeLink>>(
    const std::string& host, const remote::Login& login)>;

// The RuntimeDialer over remote::Dial and remote::OpenSftp.
RuntimeDialer SSHRuntimeDialer();

// Connects and runs InstallRuntime; the two connection failures end with one
// event each, as RunJob's do: "preflight" "error", outcome "unchanged",
// OutcomeMessage the classified text + ". Nothing was changed." (Detail: the
// classified detail), or "Could not open a file session. Nothing was
// changed." (Detail: the error). Blocks for the whole install.
std::string RunRuntimeInstall(const std::string& host, const remote::Login& login,
                              const RuntimeDialer& dial, const RuntimeInstallRequest& request);

}  // namespace kelva::configure
