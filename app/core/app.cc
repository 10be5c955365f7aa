/*
 * Holds the App's state and its gatekeeping. NewApp fills each unset option with its default,
 * inspects the carried package and checks its version against the build. startup stores the shell
 * and opens the host key store. A single job slot (busy_ under mu_) admits one controller job at a
 * time through begin, while enter counts short operations in inflight_ and refuses them while a
 * job holds the slot. startControllerJob runs these in order (store check, slot, scan stop, login
 * snapshot, spawn); the spawned thread waits for in-flight operations before the job and frees the
 * slot after it.
 */
#include "app/core/app.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>
#include <utility>

#include "app/core/config_dir.h"
#include "internal/model/text.h"

namespace kelva::app {

// Both values come from build-time macros; a packageVersion of "dev" turns off the version
// comparison in NewApp.
BuildSettings DefaultBuildSettings() {
  return BuildSettings{KELVA_PACKAGE_VERSION, KELVA_RUNTIME_INSTALL};
}

// Only these exact ids match; any other id, "" included, gets two empty texts.
JobTexts TextsOf(const std::string& jobId) {
  if (jobId == "update") {
    return {"An update is running.",
            "An update is still running. Closing now can leave the controller half updated; its "
            "backup stays on the controller. Close anyway?"};
  }
  if (jobId == "config") {
    return {"A configuration change is running.",
            "A configuration change is still running. Closing now skips the check afterwards, so "
            "a failed change would not be undone. Close anyway?"};
  }
  if (jobId == "runtime") {
    return {"A runtime install is running.",
            "A runtime install is still running. Closing now skips the check afterwards, so a "
            "failed runtime would not be put back. Close anyway?"};
  }
  if (jobId == "selfupdate") {
    return {"KELVA Updater is updating itself.",
            "KELVA Updater is still downloading its own update. Closing now cancels it; nothing "
            "on a controller is affected. Close anyway?"};
  }
  return {};
}

App::App(std::string archive, Controllers& controllers, Options options)
    : controllers_(controllers), options_(std::move(options)), archive_(std::move(archive)) {}

// Each hook left unset gets its production default before construction, so none of these six hooks
// in the const options_ is empty.
std::unique_ptr<App> App::NewApp(std::string archive, Controllers& controllers, Options options) {
  if (!options.configDir) options.configDir = UserConfigDir;
  if (!options.inspect) options.inspect = [](std::string_view b) { return archive::Inspect(b); };
  if (!options.configDialer) options.configDialer = DefaultConfigDialer();
  if (!options.reach) {
    options.reach = [](const std::string& host) { return std::make_unique<configure::PCReach>(host); };
  }
  if (!options.runtimeDialer) options.runtimeDialer = configure::SSHRuntimeDialer();
  if (!options.startThread) options.startThread = base::StartThread;
  std::unique_ptr<App> a(new App(std::move(archive), controllers, std::move(options)));
  // Read once here; the release state keeps the page for the App's whole life.
  if (const char* page = std::getenv("KELVA_UPDATER_DOWNLOADS_PAGE")) a->release_.page = page;
  // A package that fails inspection still yields an App: the message is kept in archiveErr_ for
  // PackageError, and info_ keeps its default.
  base::Expected<archive::Info> info = a->options_.inspect(a->archive_);
  if (!info) {
    a->archiveErr_ = info.error().message();
    return a;
  }
  a->info_ = std::move(*info);
  const std::string& built = a->options_.build.packageVersion;
  // A development build accepts whatever version the package carries; otherwise, for example,
  // build "14.33" with package "14.32" sets "this build says 14.33 but the package is 14.32".
  if (built == "dev") return a;
  if (built != a->info_.Version) {
    a->archiveErr_ = "this build says " + built + " but the package is " + a->info_.Version;
  }
  return a;
}

// Stop is requested before waiting so that tasks watching stop_ end instead of running on.
App::~App() {
  stop_.request_stop();
  tasks_.Wait();
}

void App::startup(Shell* shell) {
  // Events emitted before this line are dropped, since emit reads this pointer.
  ctx_.store(shell);
  startReleaseTasks();
  // Without a store probes still run (nothing is compared or pinned), but no
  // job changes a controller whose key nobody can check.
  base::Expected<std::string> dir = options_.configDir();
  // With no folder hostKeys_ stays null, and storeErr_ later makes startControllerJob refuse every
  // controller job.
  if (!dir) {
    storeErr_ = dir.error().message();
    return;
  }
  auto store = remote::OpenKnownHosts(KnownHostsPath(*dir));
  if (store) {
    hostKeys_ = std::move(*store);
  } else {
    storeErr_ = store.error().message();
  }
}

void App::shutdown(Shell*) {
  stopDiscovery();
  // The shell's context ends: the release watcher and a download stop.
  stop_.request_stop();
}

// Returns false to let the window close. With no job it closes at once, and with a job but no
// shell to ask it stays open. A dialog error or "No" keeps it open; "Yes" waits up to closeWait
// for inSpan_ to reach 0 and then closes whether or not it did.
bool App::beforeClose(Shell* shell) {
  std::string job;
  {
    std::lock_guard lock(mu_);
    // Copied under the lock, and the lock is dropped before the dialog, since mu_ is never held
    // across one.
    job = busy_;
  }
  if (job.empty()) return false;
  if (shell == nullptr) return true;
  base::Expected<std::string> answer = shell->Question(QuestionDialog{
      .Title = "KELVA Updater",
      .Message = TextsOf(job).CloseQuestion,
      .Buttons = {"Yes", "No"},
      .DefaultButton = "No",
      .CancelButton = "No",
  });
  const bool close = answer.ok() && *answer == "Yes";
  if (close) {
    // A runtime install between stopping one runtime and starting the next
    // is the one moment closing could leave the plant without any: let it
    // get past that first.
    std::unique_lock lock(spanMu_);
    spanCv_.wait_for(lock, options_.closeWait, [this] { return inSpan_ == 0; });
  }
  return !close;
}

std::string App::GetPackageVersion() const {
  // A development build reports the package's inspected version instead of "dev".
  if (options_.build.packageVersion == "dev") return info_.Version;
  return options_.build.packageVersion;
}

std::string App::PackageError() const { return archiveErr_; }

Admission App::begin(const std::string& jobId) {
  std::lock_guard lock(mu_);
  // The refusal carries the running job's busy text, not the new job's; the returned done clears
  // busy_ and must be called once to free the slot.
  if (!busy_.empty()) return Admission{nullptr, TextsOf(busy_).Busy};
  busy_ = jobId;
  return Admission{[this] {
                     std::lock_guard l(mu_);
                     busy_.clear();
                   },
                   ""};
}

Admission App::enter() {
  if (std::string busy = busyMessage(); !busy.empty()) return Admission{nullptr, busy};
  inflight_.Add(1);
  // Re-checked after counting: a job that took the slot in between either
  // sees this operation in flight and waits, or is seen here.
  if (std::string busy = busyMessage(); !busy.empty()) {
    inflight_.Done();
    return Admission{nullptr, busy};
  }
  return Admission{[this] { inflight_.Done(); }, ""};
}

std::string App::busyMessage() const {
  std::lock_guard lock(mu_);
  return busy_.empty() ? std::string() : TextsOf(busy_).Busy;
}

// The cancel function is taken out under mu_ and run after unlocking, so it never runs with mu_
// held and concurrent callers run it at most once.
void App::stopDiscovery() {
  std::function<void()> cancel;
  {
    std::lock_guard lock(mu_);
    cancel = std::exchange(scanCancel_, nullptr);
  }
  if (cancel) cancel();
}

void App::emit(std::string_view channel, const model::Json& payload) {
  Shell* shell = ctx_.load();
  if (shell == nullptr) return;
  // Events carry controller text; the page only ever gets valid UTF-8, and
  // no failure to send one ends the job that sent it.
  try {
    if (model::HasValidText(payload)) {
      shell->Emit(channel, payload);
    } else {
      shell->Emit(channel, model::ValidText(payload));
    }
  } catch (const std::exception& e) {
    // The %.*s form is used because a string_view need not end in a null character.
    std::fprintf(stderr, "kelva: an event on %.*s was dropped: %s\n", static_cast<int>(channel.size()),
                 channel.data(), e.what());
  }
}

base::Error App::spawn(std::function<void()> work) {
  // Counted before the thread exists, so the destructor's Wait cannot miss work about to start; it
  // is undone when no thread starts, and the caller must then release whatever work would have
  // released.
  tasks_.Add(1);
  base::Expected<std::jthread> t = options_.startThread([this, work = std::move(work)] {
    work();
    tasks_.Done();
  });
  if (!t) {
    tasks_.Done();
    return t.error();
  }
  // Completion is tracked only through tasks_, never by joining.
  t->detach();
  return {};
}

std::string App::startControllerJob(
    const std::string& jobId, const std::string& channel, const std::string& host,
    std::function<void(const remote::Login&, const ProgressFunc&)> job) {
  // Checked before begin, so a missing store refuses without taking the slot.
  if (!storeErr_.empty()) {
    return "KELVA Updater could not open its store of SSH keys (" + storeErr_ +
           "), so it cannot check that it talks to the right controller. Nothing was changed.";
  }
  Admission slot = begin(jobId);
  if (!slot.ok()) return slot.refusal;
  stopDiscovery();
  // The login is copied now, so a password cached or forgotten after the start does not change
  // what the job uses.
  remote::Login snapshot = login(host);
  base::Error err = spawn([this, channel, snapshot = std::move(snapshot), job = std::move(job),
                           release = slot.done] {
    // Waits for short operations admitted before the slot was taken; enter's re-check refuses any
    // that come later.
    inflight_.Wait();
    // The progress lambda refers to the thread lambda's own copy of channel, which lives as long
    // as the job runs.
    job(snapshot, [this, &channel](const model::Event& e) { emit(channel, model::Json(e)); });
    // Called only after the job returns, so the job's last event goes out while the slot is still
    // held.
    release();
  });
  if (err) {
    // spawn ran nothing, so the slot is freed here instead.
    slot.done();
    return "KELVA Updater could not start the job (" + err.message() + "). Nothing was changed.";
  }
  return "";
}

}  // namespace kelva::app
