// The install's order of steps and the put-back of the previous runtime.
#include "internal/configure/runtime_install.h"

#include <thread>

#include "internal/archive/runtime.h"
#include "internal/base/crypto.h"
#include "internal/configure/lock.h"
#include "internal/configure/runtime_steps.h"

namespace kelva::configure {
namespace {

// The leading blank is there because this is appended directly to a sentence ending in a full
// stop.
constexpr char kNothing[] = " Nothing was changed.";

// The configuration lock's view of a RuntimeHost. WriteFile passes through
// too: the lock is rewritten with it (Lock::Refresh) before the long steps.
class lockAdapter : public Device {
 public:
  explicit lockAdapter(RuntimeHost& h) : h_(h) {}
  base::Error CreateExclusive(const std::string& p, const std::string& d, uint32_t m) override {
    return h_.CreateExclusive(p, d, m);
  }
  base::Error MkdirAll(const std::string& p) override { return h_.MkdirAll(p); }
  base::Expected<TimePoint> ModTime(const std::string& p) override { return h_.ModTime(p); }
  // The lock never reads files through this adapter, so both read calls return an error.
  base::Expected<std::string> ReadFile(const std::string&) override { return base::Error("not used"); }
  base::Expected<std::string> ReadWhole(const std::string&) override { return base::Error("not used"); }
  base::Expected<std::string> ReadLink(const std::string& p) override { return h_.ReadLink(p); }
  base::Error Remove(const std::string& p) override { return h_.Remove(p); }
  // Treats a command that ran but exited nonzero as a failure, so the lock code only has to look
  // at the error. Output is returned either way.
  RunResult Run(const std::string& command, std::chrono::nanoseconds timeout) override {
    base::Error err;
    remote::Result r = h_.Run(command, timeout, &err);
    if (!err && r.Code != 0) err = base::Error(resultDetail(r, err));
    return RunResult{r.Stdout, err};
  }
  model::ConfigStatus Status(TimePoint) override { return {}; }
  base::Error WriteFile(const std::string& p, const std::string& d, uint32_t m) override {
    return h_.WriteFile(p, d, m);
  }

 private:
  RuntimeHost& h_;
};

// Enters the span in which only this job can bring a runtime back; leaves
// it on destruction or Leave.
class CriticalSpan {
 public:
  // Only a reference to the callback is stored, so the request that owns it must outlive the span.
  // An empty callback makes the span a no-op.
  explicit CriticalSpan(const std::function<void(bool)>& tell) : tell_(tell) {
    if (tell_) tell_(true);
  }
  ~CriticalSpan() { Leave(); }
  // left_ makes Leave idempotent, so the callback hears false at most once even when Leave is
  // followed by the destructor.
  void Leave() {
    if (tell_ && !left_) tell_(false);
    left_ = true;
  }

 private:
  const std::function<void(bool)>& tell_;
  bool left_ = false;
};

class Install {
 public:
  // A zero Watch or Poll falls back to the defaults, and a missing Sleep uses a real sleep. Tests
  // can therefore inject short or fake waits.
  Install(RuntimeHost& host, const RuntimeInstallRequest& req)
      : host_(host), req_(req), report_(req.Emit), watch_(req.Watch), poll_(req.Poll), sleep_(req.Sleep) {
    if (watch_.count() == 0) watch_ = kDefaultWatch;
    if (poll_.count() == 0) poll_ = kDefaultPoll;
    if (!sleep_) sleep_ = [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); };
  }

  // Every preflight check runs before the lock is taken, and each failure appends kNothing because
  // nothing has been written yet.
  std::string Run() {
    report_.Running(kPreflight, "Reading the control runtime on the controller");
    auto inspected = archive::InspectRuntime(req_.Program);
    // The bundled program must inspect cleanly and its hash must equal the one in the request. A
    // mismatch alone leaves no error, so the detail is empty.
    if (!inspected || inspected->SHA256 != req_.Info.SHA256) {
      return report_.Fail(kPreflight, std::string("The runtime in this Updater is damaged.") + kNothing,
                          inspected ? "" : inspected.error().message());
    }
    info_ = *inspected;
    info_.Source = req_.Info.Source;

    auto snap = snapshotRuntime(host_, req_.Now);
    if (!snap) {
      return report_.Fail(kPreflight, std::string("Could not list the running processes.") + kNothing,
                          snap.error().message());
    }
    snap_ = std::move(*snap);
    Refusal no = runtimeReason(host_, snap_, info_, req_.Reinstall);
    if (!no.Text.empty()) return report_.Fail(kPreflight, no.Text + kNothing, no.Detail);
    // The audit mark is read only for runtimes flagged for auditing. Later, the check step uses it
    // to find the new runtime's start in the event log.
    if (info_.Audit) {
      auto mark = readAuditMark(host_);
      if (!mark) return report_.Fail(kPreflight, mark.error().message() + kNothing, Detail(mark.error()));
      snap_.Mark = *mark;
    }

    lockAdapter device(host_);
    // An injected clock, when given, replaces the real one for the lock's timestamps.
    auto lock = takeLock(device, req_.Clock ? *req_.Clock : base::Clock::Real());
    if (!lock) return report_.Fail(kPreflight, lock.error().message() + kNothing);
    lock_ = lock->get();
    // Everything from here on runs while the lock is held.
    std::string outcome = Locked();
    (*lock)->Release();  // after the last event
    return outcome;
  }

 private:
  static std::string Detail(const base::Error& err) {
    const StepDetail* d = err.As<StepDetail>();
    return d ? d->Detail : "";
  }

  // Everything from the backup on; the lock is held.
  std::string Locked() {
    report_.Ok(kPreflight);
    report_.Running(kBackup, "Saving the current runtime and the databases on the controller");
    // The whole current program is kept in memory, up to kWholeLimit. Restore later re-stages
    // these exact bytes.
    auto previous = readWholeFile(host_, kRuntimePath, kWholeLimit);
    if (!previous) {
      return report_.Fail(kBackup, std::string("Could not read the current runtime to back it up.") + kNothing,
                          previous.error().message());
    }
    previous_ = std::move(*previous);
    dir_ = runtimeBackupDir(req_.Now);
    if (base::Error err = writeRuntimeBackup(host_, dir_, previous_, snap_, info_, req_.Updater, req_.Now)) {
      return report_.Fail(kBackup, std::string("Could not save the backup on the controller.") + kNothing,
                          err.message());
    }
    report_.Ok(kBackup, dir_, dir_);

    report_.Running(kStage, "Copying " + info_.Version + " to the controller");
    // The staged copy is checked against the inspected hash. On failure the partial file is
    // removed, so no staged leftover remains.
    if (base::Error err = stageRuntime(host_, req_.Program, info_.SHA256)) {
      host_.Remove(kRuntimeStaged);
      return report_.Fail(kStage, std::string("Could not copy the new runtime intact.") + kNothing, err.message(),
                          dir_);
    }
    report_.Ok(kStage);

    report_.Running(kSwitch, "Stopping the runtime and starting " + info_.Version +
                                 "; the outputs pause for a few seconds");
    // The lock is rewritten before each long step: the switch here, and later the watch and the
    // restore.
    lock_->Refresh();
    {
      // The span covers stopping, replacing and starting. Leaving the block ends it before the
      // switch is reported as done.
      CriticalSpan span(req_.Critical);
      // A failed stop still removes the staged file, but the message deliberately does not claim
      // that nothing changed.
      if (base::Error err = stopRuntimes(host_, sleep_)) {
        host_.Remove(kRuntimeStaged);
        return report_.Fail(kSwitch,
                            "The running runtime did not stop, so nothing was replaced. Check the controller: "
                            "it may be partly stopped.",
                            err.message(), dir_);
      }
      std::string moved;
      // moveStagedRuntime returns true on failure. The previous program is still in place, so
      // SwitchFailed only cleans up and restarts.
      if (moveStagedRuntime(host_, &moved)) return SwitchFailed(moved);
      // The new program is already in place by this point, so a launcher failure has to go through
      // Restore.
      if (base::Error err = startRuntime(host_, snap_.Launcher)) {
        report_.Send(model::Event{.Step = kSwitch, .State = "error", .Message = "The launcher did not run.",
                                  .Detail = err.message()});
        return Restore("The launcher did not run: " + err.message());
      }
    }
    report_.Ok(kSwitch);

    lock_->Refresh();
    std::string watching = "Watching " + info_.Version + " for " +
                           std::to_string(std::chrono::duration_cast<std::chrono::seconds>(watch_).count()) + " s";
    if (snap_.Mark.Taken) watching += ", then reading its start in the event log";
    report_.Running(kCheck, watching);
    std::string problem = checkRuntime(host_, info_.Version, snap_, watch_, poll_, sleep_, req_.Now);
    // FailCheck overrides even a passing check, so the restore path can be tried on a healthy
    // controller.
    if (req_.FailCheck) problem = "Check forced to fail for testing.";
    if (!problem.empty()) {
      report_.Send(model::Event{.Step = kCheck, .State = "error", .Message = problem});
      return Restore(problem);
    }
    return report_.End(kCheck, kSuccess,
                       "The controller now runs " + info_.Version +
                           ". The previous runtime and the databases are backed up in " + dir_ + ".",
                       "", dir_);
  }

  // Judged from the snapshot taken before the install, not from the current state.
  bool WasRunning() const { return snap_.Health.Process.State == "running"; }

  // Starts the previous runtime again where it ran, and confirms that one
  // runtime runs after a pause.
  base::Error StartPrevious() {
    // After one poll interval it requires exactly one runtime to be running. Both none and two
    // count as failure.
    if (base::Error err = startRuntime(host_, snap_.Launcher)) return err;
    sleep_(poll_);
    auto running = runningRuntimes(host_);
    if (!running || running->size() != 1) return base::Error("the previous runtime did not start again");
    return {};
  }

  // The rename failed; the previous program is still in place.
  std::string SwitchFailed(const std::string& moved) {
    host_.Remove(kRuntimeStaged);
    std::string text = "Could not put the new runtime in place, so nothing was replaced.";
    // The previous runtime is restarted only if it was running before. If the restart fails, the
    // outcome becomes kRestoreFailed and the user is told how to start it by hand.
    if (WasRunning()) {
      if (base::Error err = StartPrevious()) {
        return report_.End(kSwitch, kRestoreFailed,
                           text + " Starting the previous runtime again failed too; run " + snap_.Launcher +
                               " on the controller.",
                           moved + " " + err.message(), dir_);
      }
      text += " The previous runtime was started again.";
    }
    return report_.Fail(kSwitch, text, moved, dir_);
  }

  std::string Restore(const std::string& reason) {
    lock_->Refresh();
    CriticalSpan span(req_.Critical);
    report_.Running(kRestore, "Putting the previous runtime back");
    // Each step runs only if every earlier one succeeded. The previous bytes are staged against
    // their own hash, so the same intact-copy check applies to them.
    base::Error err = stopRuntimes(host_, sleep_);
    if (!err) err = stageRuntime(host_, previous_, base::Sha256Hex(previous_));
    std::string moved;
    if (!err) err = moveStagedRuntime(host_, &moved);
    if (!err && WasRunning()) err = StartPrevious();
    // The span is left before the outcome is reported, whether or not the restore worked.
    span.Leave();
    if (err) {
      // On failure the staged file is removed, and the message points to the backup copy and the
      // launcher for a manual restore.
      host_.Remove(kRuntimeStaged);
      return report_.End(kRestore, kRestoreFailed,
                         "The new runtime did not pass the check and putting the previous one back did not "
                         "complete. The previous runtime is saved as " +
                             dir_ + "/cropctlbasic; copy it to " + kRuntimePath + " and run " + snap_.Launcher + ".",
                         reason + " " + err.message(), dir_);
    }
    return report_.End(kRestore, kRestored,
                       WasRunning() ? "The new runtime did not pass the check, so the previous one was put back "
                                      "and started."
                                    : "The new runtime did not pass the check, so the previous one was put back. "
                                      "It was not running before, so it was not started.",
                       reason, dir_);
  }

  RuntimeHost& host_;
  // A reference, not a copy, so the request must outlive this Install. InstallRuntime guarantees
  // that by running it as a temporary.
  const RuntimeInstallRequest& req_;
  Reporter report_;
  std::chrono::nanoseconds watch_, poll_;
  SleepFunc sleep_;
  model::RuntimeInfo info_;
  RuntimeSnapshot snap_;
  // Not owned. It points into the lock held by Run and is valid only while Locked and its helpers
  // run.
  Lock* lock_ = nullptr;
  std::string previous_;  // the previous program, byte for byte
  std::string dir_;       // the backup directory
};

}  // namespace

std::string InstallRuntime(RuntimeHost& host, const RuntimeInstallRequest& request) {
  return Install(host, request).Run();
}

}  // namespace kelva::configure
