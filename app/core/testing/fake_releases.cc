/*
 * Implements the scripted Releases: setters store the page, download, swap and confirm results
 * under mu_, the overridden calls return them and log what was asked, and Fetch works with
 * HoldFetch, ReleaseFetch and WaitFetching through cv_ so a test can stop a fetch partway. Each
 * getter returns a copy taken under the lock, so a test can read it while the App still runs.
 */
#include "app/core/testing/fake_releases.h"

namespace kelva::app::testing {

void FakeReleases::SetPage(base::Expected<model::Manifest> result) {
  std::lock_guard l(mu_);
  page_ = std::move(result);
}

void FakeReleases::HoldFetch() {
  std::lock_guard l(mu_);
  hold_ = true;
}

void FakeReleases::ReleaseFetch() {
  std::lock_guard l(mu_);
  hold_ = false;
  // Wakes every fetch blocked in Fetch; each rechecks hold_ and then returns page_.
  cv_.notify_all();
}

void FakeReleases::WaitFetching(int n) {
  std::unique_lock l(mu_);
  // Woken by the notify each Fetch sends after counting itself. The count only grows, so n = 2
  // returns once the second fetch has started, even while both are still held.
  cv_.wait(l, [&] { return fetches_ >= n; });
}

void FakeReleases::SetDownload(base::Expected<std::string> result, std::vector<std::pair<int64_t, int64_t>> progress) {
  std::lock_guard l(mu_);
  download_ = std::move(result);
  progress_ = std::move(progress);
}

void FakeReleases::SetApply(release::Applied (*make)()) {
  std::lock_guard l(mu_);
  apply_ = make;
}

void FakeReleases::SetConfirm(base::Error e) {
  std::lock_guard l(mu_);
  confirm_ = std::move(e);
}

void FakeReleases::AddFile(const std::string& path) {
  std::lock_guard l(mu_);
  files_.insert(path);
}

base::Expected<model::Manifest> FakeReleases::Fetch(std::stop_token, std::chrono::steady_clock::time_point deadline,
                                                    const std::string& page) {
  std::unique_lock l(mu_);
  ++fetches_;
  pages_.push_back(page);
  // The time left is recorded, not the deadline itself: a deadline 5 s ahead at the call logs
  // about 5000 ms.
  limits_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
  // Notifies before waiting, so WaitFetching sees this fetch as started even while it is held.
  cv_.notify_all();
  // page_ is read after the hold ends, so a SetPage made during the hold is what this fetch
  // returns.
  cv_.wait(l, [&] { return !hold_; });
  return page_;
}

base::Expected<std::string> FakeReleases::Download(std::stop_token, const model::Asset& asset, const std::string& dir,
                                                   const release::ProgressFunc& progress) {
  std::vector<std::pair<int64_t, int64_t>> steps;
  base::Expected<std::string> result = std::string();
  {
    std::lock_guard l(mu_);
    downloads_.push_back(asset.URL + " -> " + dir);
    // Copies are taken so the progress callbacks below run without mu_ held and can call back into
    // this fake.
    steps = progress_;
    result = download_;
  }
  for (auto [done, total] : steps) progress(done, total);
  return result;
}

release::Applied FakeReleases::Apply(const std::string& downloaded, const std::string& version) {
  std::lock_guard l(mu_);
  applied_.push_back(downloaded + " " + version);
  // A function set by SetApply replaces the default result, which is Started with Path set to the
  // downloaded file.
  if (apply_ != nullptr) return apply_();
  release::Applied a;
  a.Started = true;
  a.Path = downloaded;
  return a;
}

base::Error FakeReleases::Confirm(release::Applied&, std::chrono::milliseconds) {
  std::lock_guard l(mu_);
  return confirm_;
}

void FakeReleases::CleanupOld(std::stop_token) {
  std::lock_guard l(mu_);
  ++cleanups_;
}

bool FakeReleases::Exists(const std::string& path) {
  std::lock_guard l(mu_);
  return files_.count(path) > 0;
}

int FakeReleases::fetches() const {
  std::lock_guard l(mu_);
  return fetches_;
}

std::vector<std::string> FakeReleases::pages() const {
  std::lock_guard l(mu_);
  return pages_;
}

std::vector<std::string> FakeReleases::downloads() const {
  std::lock_guard l(mu_);
  return downloads_;
}

std::vector<std::string> FakeReleases::applied() const {
  std::lock_guard l(mu_);
  return applied_;
}

int FakeReleases::cleanups() const {
  std::lock_guard l(mu_);
  return cleanups_;
}

std::vector<std::chrono::milliseconds> FakeReleases::limits() const {
  std::lock_guard l(mu_);
  return limits_;
}

}  // namespace kelva::app::testing
