// The one App object the front end is bound to: the carried web package, the
// single job slot that serialises every change made to a controller, the
// count of short operations in flight, the password cache, the discovery
// scan's cancel function, the shell hooks and the operations built on them.
//
// Lifetime: built by NewApp before the shell runs; `startup` is called once by
// the shell before the page loads, `beforeClose` when the user closes the
// window, `shutdown` last. Background tasks (the scan, jobs) run on threads of
// their own; the destructor waits for them (the programs never destroy the
// App: they exit without waiting).
//
// Threading: every public operation may be called from any thread,
// concurrently. `mu_` guards the job slot, the password cache and the scan's
// cancel function; it is never held across network traffic, a dialog or a
// call into the shell. The shell handle and the host key store are written
// once by `startup`, before the page can call.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/core/controllers.h"
#include "app/core/releases.h"
#include "app/core/shell.h"
#include "internal/archive/archive.h"
#include "internal/base/error.h"
#include "internal/base/sync.h"
#include "internal/configure/job.h"
#include "internal/configure/reach.h"
#include "internal/configure/runtime_install.h"
#include "internal/model/config.h"
#include "internal/model/finding.h"
#include "internal/model/health.h"
#include "internal/model/model.h"
#include "internal/model/release.h"
#include "internal/model/runtime.h"
#include "internal/remote/client.h"
#include "internal/remote/known_hosts.h"

namespace kelva::app {

// Fixed when the program is built.
struct BuildSettings {
  std::string packageVersion;  // "14.33"; "dev" marks a development build
  std::string runtimeInstall;  // "on" enables the runtime install
};
BuildSettings DefaultBuildSettings();  // the values this build was configured with

// The two texts of a job id: the refusal while it runs and the close question.
struct JobTexts {
  std::string Busy;
  std::string CloseQuestion;
};
// The texts of "update", "config", "runtime" and "selfupdate"; empty for others.
JobTexts TextsOf(const std::string& jobId);

// The answer of begin or enter: on success a function to call exactly once
// when the work ends; on refusal the busy text of the running job.
struct Admission {
  std::function<void()> done;
  std::string refusal;
  bool ok() const { return refusal.empty(); }
};

using InspectFunc = std::function<base::Expected<archive::Info>(std::string_view bytes)>;

// The App's own releases. Without `source` the App neither checks for
// releases nor cleans up after an earlier self-update (tests of other parts).
struct ReleaseOptions {
  Releases* source = nullptr;  // must outlive the App
  std::chrono::milliseconds interval = std::chrono::hours(6);     // between the watcher's checks
  std::chrono::milliseconds checkLimit = std::chrono::seconds(30);  // one check
  std::chrono::milliseconds quitDelay = std::chrono::milliseconds(600);  // from starting the new program to quitting
};

struct AppOptions {
  BuildSettings build = DefaultBuildSettings();
  // Where the host key store lives; tests point it at a temporary folder.
  std::function<base::Expected<std::string>()> configDir;  // default: UserConfigDir
  InspectFunc inspect;                                      // default: archive::Inspect
  // How configuration jobs connect to a controller; default: SSH with the
  // settings reader (DefaultConfigDialer).
  configure::Dialer configDialer;
  // What this PC reaches of a controller's web server, for the TLS profile
  // change; default: configure::PCReach.
  std::function<std::unique_ptr<configure::Reach>(const std::string& host)> reach;
  // How the runtime install connects; default: configure::SSHRuntimeDialer.
  configure::RuntimeDialer runtimeDialer;
  // The runtime install's watch and the pause between its looks; zero keeps
  // the job's own (120 s, 10 s). The programs never set them: tests against
  // the simulated plant shorten them.
  std::chrono::nanoseconds runtimeWatch{0};
  std::chrono::nanoseconds runtimePoll{0};
  // How long closing the window waits for a runtime install to leave the
  // span between stopping one runtime and starting the next (or a restore).
  std::chrono::nanoseconds closeWait = std::chrono::seconds(60);
  ReleaseOptions release;
  // Starts the background threads (the scan, jobs); tests refuse threads.
  base::ThreadStarter startThread;                          // default: base::StartThread
};

// The Dialer the programs' configuration jobs use.
configure::Dialer DefaultConfigDialer();

class App {
 public:
  using InspectFunc = app::InspectFunc;
  using Options = AppOptions;

  // Inspects the carried package and applies the version rules. `controllers`
  // must outlive the App.
  static std::unique_ptr<App> NewApp(std::string archive, Controllers& controllers,
                                     Options options = {});
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Shell hooks. `shell` must outlive the App.
  void startup(Shell* shell);
  void shutdown(Shell* shell);
  // True keeps the window open.
  bool beforeClose(Shell* shell);

  // Bound operations.
  std::string GetPackageVersion() const;
  std::string PackageError() const;
  model::Device Probe(const std::string& input);
  model::Device SignIn(const std::string& input, const std::string& password);
  model::Device TrustHostKey(const std::string& input);
  std::vector<model::Subnet> ListSubnets();
  void StartDiscovery();
  std::string StartUpdate(const std::string& input);
  // The carried runtime and the runtime's health (app_runtime.cc).
  model::RuntimePackage GetRuntimePackage() const;
  model::HealthStatus GetHealthStatus(const std::string& input);
  std::vector<model::Finding> HealthFindings(const model::HealthStatus& health) const;
  std::vector<model::Action> HealthActions(const model::HealthStatus& health) const;
  // Starts installing the carried runtime on the controller as the job
  // "runtime" on "runtime:progress" (app_runtime.cc); "" when started, else
  // the refusal. `reinstall` allows the version the controller already runs.
  std::string StartRuntimeInstall(const std::string& input, bool reinstall);

  // Loads the carried runtime (archive::LoadRuntime) once, at program entry
  // before the shell runs; the runtime fields never change afterwards, so
  // GetRuntimePackage reads them without a lock. Empty bytes: nothing carried.
  void setRuntime(std::string_view manifest, std::string_view program);
  // The same without a copy of the program (about 2 MB): for bytes that stay
  // valid for the App's whole life, as the programs' carried files do.
  void setCarriedRuntime(std::string_view manifest, std::string_view program);
  // The carried program's bytes (empty unless it loaded) and what is known of it.
  std::string_view runtimeBin() const { return runtimeBin_; }
  const model::RuntimeInfo& runtimeInfo() const { return runtimeInfo_; }

  // Self-update (app_release.cc).
  void CheckForRelease();
  model::ReleaseStatus GetReleaseStatus() const;
  void OpenDownloadsPage();
  std::string StartSelfUpdate();
  void RevealDownload();
  // Settings of a controller (a short operation) and the TLS check from this
  // PC (60 s at most; not counted in flight: a job may start while it runs).
  // Both refuse with the running job's busy text while a job holds the slot.
  model::ConfigStatus GetConfigStatus(const std::string& input);
  model::TLSReport CheckTLS(const std::string& input);
  std::vector<model::Finding> Findings(const model::ConfigStatus& settings, const model::TLSReport& report) const;
  std::vector<model::Action> Actions(const model::ConfigStatus& settings, const model::TLSReport& report) const;

  // Switches the controller's TLS profile ("tls-strong", "tls-standard") as
  // the job "config"; with `saveCopy` it first asks where to save a copy of
  // the backup on this PC (a cancelled dialog starts nothing). "" when
  // started, else the message for the user.
  std::string StartProfileChange(const std::string& input, const std::string& actionId, bool saveCopy);
  // The diagnostics report of the three records: on the clipboard, or saved
  // where the user says (the path; "" when the dialog was cancelled). Both
  // fail with "the window is not ready" before start-up.
  base::Error CopyConfigReport(const model::ConfigStatus& settings, const model::TLSReport& report,
                               const model::HealthStatus& health);
  base::Expected<std::string> SaveConfigReport(const model::ConfigStatus& settings, const model::TLSReport& report,
                                               const model::HealthStatus& health);

  // Job slot and in-flight count.
  Admission begin(const std::string& jobId);
  Admission enter();
  std::string busyMessage() const;
  void stopDiscovery();

  // Starts a job that needs only a Device and the progress callback as the
  // job "config" on "config:progress" (the clock sync, the timezone list):
  // canonicalises the host, takes the slot, stops discovery, snapshots the
  // login and runs the job in the background once no short operation is in
  // flight (configure::RunJob: connect, the job, close). Returns "" when
  // started, else the message for the user. The slot is released after the
  // job's last event.
  std::string startConfigJob(const std::string& input, configure::Job job);
  // The same for another job id and channel (the runtime install: "runtime"
  // on "runtime:progress").
  std::string startDeviceJob(const std::string& jobId, const std::string& channel,
                             const std::string& input, configure::Job job);

  // Bound: sets the controller clock from this PC's clock, and installs the
  // full timezone list, as the job "config" (app_clock.cc). "" when started,
  // else the message for the user.
  std::string StartClockSync(const std::string& input);
  std::string StartTimezoneListInstall(const std::string& input);

  // Password cache and probes.
  remote::Login login(const std::string& host) const;
  void forgetRejected(const std::string& host, const std::string& status);
  model::Device probe(const std::string& host);
  std::pair<model::Device, bool> scanProbe(const std::string& host);

  // The release state: the watcher (at start and every interval until
  // shutdown), one check, the state as the front end reads it, and a change
  // of it (sent on "release:status").
  void watchReleases(std::stop_token stop);
  void checkRelease(std::stop_token stop);
  model::ReleaseStatus releaseStatus() const;
  void setRelease(model::ReleaseStatus status);

  // Sends an event when the shell is set; before start-up it is dropped.
  // Strings that are not valid UTF-8 are repaired first (U+FFFD); never
  // throws.
  void emit(std::string_view channel, const model::Json& payload);

  // The carried package and its inspection (read-only after NewApp).
  const std::string& archive() const { return archive_; }
  const archive::Info& info() const { return info_; }
  // The host key store opened by startup, or null.
  const std::shared_ptr<remote::KnownHosts>& hostKeys() const { return hostKeys_; }

 private:
  App(std::string archive, Controllers& controllers, Options options);

  // Runs `work` on a background thread counted in tasks_. When no thread
  // can be started nothing is counted and `work` never runs.
  base::Error spawn(std::function<void()> work);
  // The job-start template from `begin` on, for a controller job. Refuses
  // when startup could not open the host key store.
  std::string startControllerJob(const std::string& jobId, const std::string& channel,
                                 const std::string& host,
                                 std::function<void(const remote::Login&, const ProgressFunc&)> job);

  Controllers& controllers_;
  const Options options_;

  std::atomic<Shell*> ctx_{nullptr};
  std::string archive_;
  archive::Info info_;
  std::string archiveErr_;
  std::shared_ptr<remote::KnownHosts> hostKeys_;
  std::string storeErr_;  // why startup has no store; written once, like hostKeys_
  std::string runtimeOwned_;        // setRuntime's copy of the program
  std::string_view runtimeBin_;     // written by setRuntime only
  model::RuntimeInfo runtimeInfo_;  // written by setRuntime only
  std::string runtimeErr_;          // written by setRuntime only

  mutable std::mutex mu_;
  std::string busy_;                               // guarded by mu_
  std::map<std::string, std::string> passwords_;  // guarded by mu_; canonical host -> password
  std::function<void()> scanCancel_;               // guarded by mu_

  // Runtime installs inside the span in which only they can bring a runtime
  // back; beforeClose waits (options_.closeWait at most) for it to reach 0.
  std::mutex spanMu_;
  std::condition_variable spanCv_;
  int inSpan_ = 0;  // guarded by spanMu_
  // The release state, under its own lock (never held with mu_).
  struct ReleaseState {
    mutable std::mutex mu;
    model::ReleaseStatus status;  // guarded by mu
    model::Manifest manifest;     // guarded by mu; the last one a check accepted
    std::string page;             // KELVA_UPDATER_DOWNLOADS_PAGE when the App was built
    uint64_t changes = 0;         // guarded by mu; counts every change of status
  };
  ReleaseState release_;
  std::mutex releaseSent_;      // orders the release events
  uint64_t releaseSentAt_ = 0;  // guarded by releaseSent_; the change last sent
  // The release tasks started by startup, and the self-update job.
  void startReleaseTasks();
  void sendRelease(uint64_t change, const model::ReleaseStatus& status);
  void selfUpdate(const model::Asset& asset, const std::string& version, std::function<void()> release);
  // The version a release is compared with: "dev" in a development build,
  // which therefore never offers to replace itself.
  std::string releaseBase() const;
  // Ended by shutdown (and the destructor): the release watcher, the
  // clean-up and a running download.
  std::stop_source stop_;

  base::WaitGroup inflight_;  // short operations and a running scan
  base::WaitGroup tasks_;     // background threads, waited for by the destructor
};

}  // namespace kelva::app
