// Starting the configuration jobs (the job-start template with a Device) and
// the TLS profile change with its optional copy of the backup on this PC.
#include <cstdlib>
#include <ctime>

#include "app/core/app.h"
#include "internal/configure/profile.h"
#include "internal/configure/settings.h"
#include "internal/configure/zip.h"
#include "internal/remote/host.h"

namespace kelva::app {
namespace {

// The PC's local time as "20240501-0905", for suggested file names.
std::string LocalStamp(std::chrono::system_clock::time_point t) {
  const std::time_t s = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&s, &tm);
  char out[32];
  std::strftime(out, sizeof out, "%Y%m%d-%H%M", &tm);
  return out;
}

}  // namespace

configure::Dialer DefaultConfigDialer() { return configure::SSHDialer(configure::Read); }

std::string App::startDeviceJob(const std::string& jobId, const std::string& channel,
                                const std::string& input, configure::Job job) {
  base::Expected<std::string> host = remote::CanonicalHost(input);
  if (!host) return host.error().message();
  return startControllerJob(
      jobId, channel, *host,
      [this, host = *host, job = std::move(job)](const remote::Login& l, const ProgressFunc& progress) {
        configure::RunJob(host, l, options_.configDialer, job, progress);
      });
}

std::string App::startConfigJob(const std::string& input, configure::Job job) {
  return startDeviceJob("config", model::kConfigProgress, input, std::move(job));
}

std::string App::StartProfileChange(const std::string& input, const std::string& actionId, bool saveCopy) {
  base::Expected<std::string> host = remote::CanonicalHost(input);
  if (!host) return host.error().message();
  if (configure::targetProfile(actionId).empty()) return "Unknown change.";
  std::string copyPath;
  if (saveCopy) {
    Shell* shell = ctx_.load();
    if (shell == nullptr) return "The window is not ready.";
    base::Expected<std::string> path = shell->SaveFile(SaveDialog{
        .Title = "Save a copy of the backup on this PC",
        .DefaultFilename = "KELVA-backup-" + *host + "-" + LocalStamp(std::chrono::system_clock::now()) + ".zip",
        .Filters = {{"Zip archive (*.zip)", "*.zip"}},
    });
    if (!path) return path.error().message();
    if (path->empty()) return "No change was made: no place was picked for the copy on this PC.";
    copyPath = *path;
  }
  return startControllerJob(
      "config", model::kConfigProgress, *host,
      [this, host = *host, actionId, copyPath](const remote::Login& l, const ProgressFunc& progress) {
        const char* fail = std::getenv("KELVA_UPDATER_FAIL_CHECK");
        configure::ProfileChange change{
            .Action = actionId,
            .Version = GetPackageVersion(),
            .Now = std::chrono::system_clock::now(),
            .FailCheck = fail != nullptr && std::string(fail) == "1",
            .EmptyPassword = !l.HasPassword,
        };
        if (!copyPath.empty()) {
          change.SaveCopy = [copyPath](const configure::FileMap& files) -> base::Expected<std::string> {
            if (base::Error err = configure::writeZip(copyPath, files)) return err;
            return copyPath;
          };
        }
        std::unique_ptr<configure::Reach> reach = options_.reach(host);
        configure::RunJob(
            host, l, options_.configDialer,
            [&](configure::Device& device, const configure::Progress& p) {
              return configure::ChangeProfile(base::Context(), device, *reach, change, p);
            },
            progress);
      });
}

}  // namespace kelva::app
