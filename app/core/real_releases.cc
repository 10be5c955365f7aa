/*
 * RealReleases passes each call to package release together with the system reference and the
 * settings fixed at construction. Fetch uses the settings; Download takes the extra certificate
 * authority from them, and the other calls use only the system.
 */
#include "app/core/releases.h"
#include "internal/release/page.h"

namespace kelva::app {

base::Expected<model::Manifest> RealReleases::Fetch(std::stop_token stop,
                                                    std::chrono::steady_clock::time_point deadline,
                                                    const std::string& page) {
  return release::Fetch(stop, deadline, page, settings_);
}

std::string RealReleases::DownloadDir() { return release::downloadDir(sys_); }

// The running program's path is looked up on every download.
base::Expected<std::string> RealReleases::Download(std::stop_token stop, const model::Asset& asset,
                                                   const std::string& dir, const release::ProgressFunc& progress) {
  // When the running program's path cannot be found, Download still proceeds, with an empty
  // Running path; that lookup error is not reported.
  base::Expected<std::string> running = release::Target(sys_);
  return release::Download(sys_, release::DownloadRequest{
                                     .Asset = asset,
                                     .Dir = dir,
                                     .Running = running ? *running : std::string(),
                                     .ExtraCA = settings_.ExtraCA,
                                     .Stop = stop,
                                     .Progress = progress,
                                 });
}

release::Applied RealReleases::Apply(const std::string& downloaded, const std::string& version) {
  return release::Apply(sys_, downloaded, version);
}

// Confirm takes `applied` by reference, so the caller's record reflects whatever Confirm does,
// including an undo.
base::Error RealReleases::Confirm(release::Applied& applied, std::chrono::milliseconds limit) {
  return release::Confirm(sys_, applied, limit);
}

void RealReleases::CleanupOld(std::stop_token stop) { release::CleanupOld(sys_, stop); }

bool RealReleases::Exists(const std::string& path) { return sys_.Exists(path); }

}  // namespace kelva::app
