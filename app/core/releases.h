// The App's edge to its own releases: the downloads page, the download of a
// newer program and the swap of the program file. RealReleases is the one
// the programs use; tests of the App pass a fake.
//
// Threading: every method may be called from any thread, also concurrently.
#pragma once

#include <chrono>
#include <stop_token>
#include <string>

#include "internal/base/error.h"
#include "internal/model/release.h"
#include "internal/release/apply.h"
#include "internal/release/download.h"
#include "internal/release/settings.h"
#include "internal/release/system.h"

namespace kelva::app {

class Releases {
 public:
  virtual ~Releases() = default;
  // The built-in downloads page.
  virtual std::string DownloadsPage() = 0;
  // The manifest of `page` (the built-in page when empty); an error with a
  // release::NoManifest payload when the page carries none.
  virtual base::Expected<model::Manifest> Fetch(std::stop_token stop, std::chrono::steady_clock::time_point deadline,
                                                const std::string& page) = 0;
  // The folder to download into: the program's when writable, else the
  // temporary folder.
  virtual std::string DownloadDir() = 0;
  virtual base::Expected<std::string> Download(std::stop_token stop, const model::Asset& asset,
                                               const std::string& dir, const release::ProgressFunc& progress) = 0;
  virtual release::Applied Apply(const std::string& downloaded, const std::string& version) = 0;
  // Waits up to `limit` after a started Apply; undoes it when the new
  // program ended in that time.
  virtual base::Error Confirm(release::Applied& applied, std::chrono::milliseconds limit) = 0;
  // The clean-up after an earlier self-update (at every start).
  virtual void CleanupOld(std::stop_token stop) = 0;
  virtual bool Exists(const std::string& path) = 0;
};

// Over package release, the real system and this build's settings.
class RealReleases : public Releases {
 public:
  RealReleases(release::System& sys = release::System::Real(), release::Settings settings = release::BuiltIn())
      : sys_(sys), settings_(std::move(settings)) {}
  std::string DownloadsPage() override { return settings_.DownloadsPage; }
  base::Expected<model::Manifest> Fetch(std::stop_token stop, std::chrono::steady_clock::time_point deadline,
                                        const std::string& page) override;
  std::string DownloadDir() override;
  base::Expected<std::string> Download(std::stop_token stop, const model::Asset& asset, const std::string& dir,
                                       const release::ProgressFunc& progress) override;
  release::Applied Apply(const std::string& downloaded, const std::string& version) override;
  base::Error Confirm(release::Applied& applied, std::chrono::milliseconds limit) override;
  void CleanupOld(std::stop_token stop) override;
  bool Exists(const std::string& path) override;

 private:
  release::System& sys_;
  const release::Settings settings_;
};

}  // namespace kelva::app
