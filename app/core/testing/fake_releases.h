// Releases for tests of the App: a scripted page, download and swap, a page
// fetch that can be held until the test lets it go, and a record of what was
// asked. Thread-safe.
#pragma once

#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "app/core/releases.h"
#include "internal/release/page.h"

namespace kelva::app::testing {

class FakeReleases : public Releases {
 public:
  // What the next fetches return (until set again).
  void SetPage(base::Expected<model::Manifest> result);
  // While held, every fetch blocks after it has started.
  void HoldFetch();
  void ReleaseFetch();
  // Blocks until `n` fetches have started in total.
  void WaitFetching(int n);

  // The download's result and the progress it reports before it.
  void SetDownload(base::Expected<std::string> result, std::vector<std::pair<int64_t, int64_t>> progress = {});
  void SetApply(release::Applied (*make)());
  void SetConfirm(base::Error e);
  void AddFile(const std::string& path);

  std::string DownloadsPage() override { return "https://downloads.test/downloads"; }
  base::Expected<model::Manifest> Fetch(std::stop_token stop, std::chrono::steady_clock::time_point deadline,
                                        const std::string& page) override;
  std::string DownloadDir() override { return "/updater"; }
  base::Expected<std::string> Download(std::stop_token stop, const model::Asset& asset, const std::string& dir,
                                       const release::ProgressFunc& progress) override;
  release::Applied Apply(const std::string& downloaded, const std::string& version) override;
  base::Error Confirm(release::Applied& applied, std::chrono::milliseconds limit) override;
  void CleanupOld(std::stop_token stop) override;
  bool Exists(const std::string& path) override;

  int fetches() const;
  std::vector<std::string> pages() const;        // the page asked for in each fetch
  std::vector<std::string> downloads() const;    // "url -> dir"
  std::vector<std::string> applied() const;      // "file version"
  int cleanups() const;
  // Time each fetch was given until its deadline.
  std::vector<std::chrono::milliseconds> limits() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  base::Expected<model::Manifest> page_ = base::Error::With("no page", release::NoManifest{});  // guarded by mu_
  bool hold_ = false;                                    // guarded by mu_
  int fetches_ = 0;                                      // guarded by mu_
  std::vector<std::string> pages_;                       // guarded by mu_
  std::vector<std::chrono::milliseconds> limits_;        // guarded by mu_
  base::Expected<std::string> download_ = std::string("/updater/KELVA-Updater-14.34");  // guarded by mu_
  std::vector<std::pair<int64_t, int64_t>> progress_;    // guarded by mu_
  release::Applied (*apply_)() = nullptr;                // guarded by mu_
  base::Error confirm_;                                  // guarded by mu_
  std::set<std::string> files_;                          // guarded by mu_
  std::vector<std::string> downloads_, applied_;         // guarded by mu_
  int cleanups_ = 0;                                     // guarded by mu_
};

}  // namespace kelva::app::testing
