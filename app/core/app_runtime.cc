// The carried control runtime (setRuntime, GetRuntimePackage), the
// runtime's health (GetHealthStatus, HealthFindings, HealthActions) and its
// install (StartRuntimeInstall).
#include <chrono>
#include <cstdlib>
#include <functional>
#include <utility>

#include "app/core/app.h"
#include "internal/archive/runtime.h"
#include "internal/configure/health_findings.h"
#include "internal/configure/runtime_install.h"
#include "internal/remote/host.h"

namespace kelva::app {

// setCarriedRuntime leaves runtimeBin_ viewing `copy`, a local. After a successful load, the copy
// moves into runtimeOwned_ and the view is pointed at the owned string again, since a moved string
// need not keep its buffer. After a failed load, runtimeBin_ stays empty and nothing is kept.
void App::setRuntime(std::string_view manifest, std::string_view program) {
  std::string copy(program);
  setCarriedRuntime(manifest, copy);
  if (!runtimeBin_.empty()) {
    runtimeOwned_ = std::move(copy);
    runtimeBin_ = runtimeOwned_;
  }
}

// The error text is stored on every call and the view cleared first, so a failed load reports its
// error and no program. runtimeInfo_ changes only on success.
void App::setCarriedRuntime(std::string_view manifest, std::string_view program) {
  archive::LoadedRuntime r = archive::LoadRuntime(manifest, program);
  runtimeErr_ = r.Err.message();
  runtimeBin_ = {};
  if (!r.Loaded) return;
  runtimeBin_ = program;
  runtimeInfo_ = std::move(r.Info);
}

model::RuntimePackage App::GetRuntimePackage() const {
  // Enabled reflects the build switch alone; the runtime's details are filled in only when a
  // program loaded.
  model::RuntimePackage p{.Enabled = options_.build.runtimeInstall == "on",
                          .Available = !runtimeBin_.empty(),
                          .Error = runtimeErr_};
  if (p.Available) {
    p.Version = runtimeInfo_.Version;
    p.SHA256 = runtimeInfo_.SHA256;
    p.Size = runtimeInfo_.Size;
    p.Source = runtimeInfo_.Source;
  }
  return p;
}

// A host CanonicalHost rejects is refused first. Then enter() takes a short admission, which is
// refused with the running job's text while a job holds the slot. Leave hands the admission back
// on every return path.
model::HealthStatus App::GetHealthStatus(const std::string& input) {
  base::Expected<std::string> host = remote::CanonicalHost(input);
  if (!host) return model::HealthStatus{.Error = host.error().message()};
  Admission op = enter();
  if (!op.ok()) return model::HealthStatus{.Host = *host, .Error = op.refusal};
  struct Leave {
    std::function<void()> done;
    ~Leave() { done(); }
  } leave{std::move(op.done)};
  // Reads with the cached login for the host. If the read reports password_rejected,
  // forgetRejected drops that cached password, so the next read goes without it.
  configure::ControllerHealth read = controllers_.ReadHealth(*host, login(*host), std::chrono::system_clock::now());
  forgetRejected(*host, read.LoginStatus);
  // The result names the canonical host, whatever the read filled in.
  read.Health.Host = *host;
  return read.Health;
}

std::vector<model::Finding> App::HealthFindings(const model::HealthStatus& health) const {
  return configure::HealthFindings(std::chrono::system_clock::now(), health);
}

std::vector<model::Action> App::HealthActions(const model::HealthStatus& health) const {
  return configure::HealthActions(health);
}

std::string App::StartRuntimeInstall(const std::string& input, bool reinstall) {
  // These refusals run before startControllerJob, in this order, so none of them takes the slot or
  // sends an event.
  if (options_.build.runtimeInstall != "on") return "Installing the runtime is not enabled in this build.";
  if (runtimeBin_.empty()) return "This Updater carries no runtime.";
  base::Expected<std::string> host = remote::CanonicalHost(input);
  if (!host) return host.error().message();
  return startControllerJob(
      "runtime", model::kRuntimeProgress, *host,
      [this, host = *host, reinstall](const remote::Login& l, const ProgressFunc& progress) {
        // Read when the job runs, not when it is started; only the exact value 1 sets FailCheck.
        const char* fail = std::getenv("KELVA_UPDATER_FAIL_CHECK");
        // The request copies the carried program's bytes and hands the job's progress function on
        // as Emit.
        configure::RuntimeInstallRequest request{
            .Program = std::string(runtimeBin_),
            .Info = runtimeInfo_,
            .Updater = GetPackageVersion(),
            .Now = std::chrono::system_clock::now(),
            .Reinstall = reinstall,
            .FailCheck = fail != nullptr && std::string(fail) == "1",
            .Emit = progress,
            .Watch = options_.runtimeWatch,
            .Poll = options_.runtimePoll,
            .Critical =
                [this](bool inside) {
                  {
                    // Counts the job's open critical spans under spanMu_ and wakes whatever waits
                    // on spanCv_ after each change. Notifying after the lock is released lets a
                    // woken waiter take it at once.
                    std::lock_guard lock(spanMu_);
                    inSpan_ += inside ? 1 : -1;
                  }
                  spanCv_.notify_all();
                },
        };
        configure::RunRuntimeInstall(host, l, options_.runtimeDialer, request);
      });
}

}  // namespace kelva::app
