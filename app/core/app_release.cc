// Self-update on the App: the release watcher, one check, the release state
// and its event, and the job "selfupdate" that downloads a newer program,
// puts it in place of this one, starts it and quits.
#include <condition_variable>
#include <cstdio>
#include <ctime>

#include "app/core/app.h"
#include "internal/release/page.h"
#include "internal/release/version.h"

namespace kelva::app {
namespace {

// Local time in RFC 3339 form to the second: 2025-03-01T14:05:09+01:00.
std::string LocalNow() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S%z", &tm);
  std::string s = text;  // ...+0100
  if (s.size() >= 5) s.insert(s.size() - 2, ":");
  return s;
}

bool Busy(const std::string& state) {
  return state == "checking" || state == "downloading" || state == "downloaded";
}

}  // namespace

std::string App::releaseBase() const {
  return options_.build.packageVersion == "dev" ? std::string("dev") : GetPackageVersion();
}

void App::startReleaseTasks() {
  Releases* source = options_.release.source;
  if (source == nullptr) return;
  std::stop_token stop = stop_.get_token();
  // Without these threads the program still works; the release state stays
  // "unknown" and a check can be asked for again.
  if (base::Error err = spawn([source, stop] { source->CleanupOld(stop); }))
    std::fprintf(stderr, "kelva: the clean-up of old downloads did not start: %s\n", err.message().c_str());
  if (base::Error err = spawn([this, stop] { watchReleases(stop); }))
    std::fprintf(stderr, "kelva: the release watcher did not start: %s\n", err.message().c_str());
}

void App::watchReleases(std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any wake;
  const auto start = std::chrono::steady_clock::now();
  for (int n = 1; !stop.stop_requested(); ++n) {
    checkRelease(stop);
    std::unique_lock lock(mu);
    // Measured from the start of the watcher, so checks do not drift.
    wake.wait_until(lock, stop, start + n * options_.release.interval, [] { return false; });
  }
}

void App::CheckForRelease() {
  if (options_.release.source == nullptr) return;
  if (base::Error err = spawn([this, stop = stop_.get_token()] { checkRelease(stop); }))
    std::fprintf(stderr, "kelva: the release check did not start: %s\n", err.message().c_str());
}

void App::checkRelease(std::stop_token stop) {
  Releases* source = options_.release.source;
  if (source == nullptr) return;
  std::string page;
  uint64_t change = 0;
  model::ReleaseStatus checking{.State = "checking"};
  {
    // Tested and switched under one hold of the lock: two checks never
    // run at once and a running download is never disturbed.
    std::lock_guard lock(release_.mu);
    if (Busy(release_.status.State)) return;
    checking.Current = GetPackageVersion();
    release_.status = checking;
    change = ++release_.changes;
    page = release_.page;
  }
  sendRelease(change, checking);

  const auto deadline = std::chrono::steady_clock::now() + options_.release.checkLimit;
  base::Expected<model::Manifest> manifest = source->Fetch(stop, deadline, page);
  model::ReleaseStatus result;
  if (!manifest && manifest.error().As<release::NoManifest>() != nullptr) {
    result.State = "unknown";
  } else if (!manifest) {
    result = {.State = "offline", .Checked = LocalNow()};
  } else {
    const bool newer = release::Newer(releaseBase(), manifest->Version);
    result = {.State = newer ? "available" : "current", .Latest = manifest->Version, .Checked = LocalNow()};
  }
  result.Current = GetPackageVersion();
  {
    std::lock_guard lock(release_.mu);
    // A late result never overwrites what the self-update job set.
    if (release_.status.State != "checking") return;
    if (manifest) release_.manifest = *manifest;
    release_.status = result;
    change = ++release_.changes;
  }
  sendRelease(change, result);
}

model::ReleaseStatus App::releaseStatus() const {
  model::ReleaseStatus s;
  {
    std::lock_guard lock(release_.mu);
    s = release_.status;
  }
  s.Current = GetPackageVersion();
  if (s.State.empty()) s.State = "unknown";
  return s;
}

model::ReleaseStatus App::GetReleaseStatus() const { return releaseStatus(); }

void App::setRelease(model::ReleaseStatus status) {
  status.Current = GetPackageVersion();
  uint64_t change = 0;
  {
    std::lock_guard lock(release_.mu);
    release_.status = status;
    change = ++release_.changes;
  }
  sendRelease(change, status);
}

void App::sendRelease(uint64_t change, const model::ReleaseStatus& status) {
  // Changes made on different tasks may arrive here out of order; one that
  // is older than what the page already has is not sent.
  std::lock_guard lock(releaseSent_);
  if (change <= releaseSentAt_) return;
  releaseSentAt_ = change;
  emit(model::kReleaseStatus, model::Json(status));
}

void App::OpenDownloadsPage() {
  Shell* shell = ctx_.load();
  if (shell == nullptr) return;
  shell->OpenURL(release::BuiltIn().DownloadsPage);
}

void App::RevealDownload() {
  std::string path;
  {
    std::lock_guard lock(release_.mu);
    path = release_.status.Download;
  }
  Shell* shell = ctx_.load();
  Releases* source = options_.release.source;
  if (path.empty() || shell == nullptr || source == nullptr || !source->Exists(path)) return;
  shell->RevealFile(path);
}

std::string App::StartSelfUpdate() {
  model::Manifest manifest;
  std::string state;
  {
    std::lock_guard lock(release_.mu);
    manifest = release_.manifest;
    state = release_.status.State;
  }
  if (state == "downloading") return "KELVA Updater is already downloading its own update.";
  if (manifest.Version.empty()) return "There is no newer version to install.";
  if (!release::Newer(releaseBase(), manifest.Version)) return "This copy is already up to date.";
  base::Expected<model::Asset> asset = manifest.Asset();
  if (!asset) return asset.error().message();
  Admission slot = begin("selfupdate");
  if (!slot.ok()) return slot.refusal;
  stopDiscovery();
  base::Error err = spawn([this, asset = *asset, version = manifest.Version, release = slot.done] {
    inflight_.Wait();
    selfUpdate(asset, version, release);
  });
  if (err) {
    slot.done();
    return "KELVA Updater could not start its own update (" + err.message() + "). Nothing was changed.";
  }
  return "";
}

void App::selfUpdate(const model::Asset& asset, const std::string& v, std::function<void()> release) {
  Releases& source = *options_.release.source;
  setRelease({.State = "downloading", .Latest = v, .Percent = 0});
  const std::string dir = source.DownloadDir();
  base::Expected<std::string> path =
      source.Download(stop_.get_token(), asset, dir, [this, &v](int64_t done, int64_t total) {
        int64_t percent = total > 0 ? done * 100 / total : 0;
        if (percent > 100) percent = 100;
        setRelease({.State = "downloading", .Latest = v, .Percent = static_cast<int>(percent)});
      });
  if (!path) {
    setRelease({.State = "failed", .Latest = v, .Message = path.error().message()});
    release();
    return;
  }
  release::Applied applied = source.Apply(*path, v);
  if (applied.Error) {
    setRelease({.State = "failed", .Latest = v, .Message = applied.Error.message(), .Download = *path});
    release();
    return;
  }
  if (!applied.Started) {
    setRelease({.State = "downloaded", .Latest = v, .Percent = 100, .Message = applied.Message,
                .Download = applied.Path});
    release();
    return;
  }
  setRelease({.State = "downloaded", .Latest = v, .Percent = 100,
              .Message = "Restarting KELVA Updater " + v + "\u2026"});
  // The previous instance quits after this pause; a new program that ended
  // within it has not taken over, and the swap is undone.
  if (base::Error e = source.Confirm(applied, options_.release.quitDelay)) {
    setRelease({.State = "failed", .Latest = v, .Message = e.message(), .Download = *path});
    release();
    return;
  }
  // The job slot stays taken until the program has quit.
  if (Shell* shell = ctx_.load()) {
    shell->Quit();
  } else {
    release();
  }
}

}  // namespace kelva::app
