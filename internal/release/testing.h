// Helpers of the release tests: a signing key made in the test, pages that
// carry a signed manifest, a folder of the test's own, and a System that
// puts the "running program" into that folder.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "internal/model/release.h"
#include "internal/release/system.h"

namespace kelva::release::testing {

// An Ed25519 key pair made for one test.
class TestKey {
 public:
  TestKey();
  ~TestKey();
  TestKey(const TestKey&) = delete;
  TestKey& operator=(const TestKey&) = delete;
  const std::string& Public() const { return public_; }  // raw 32 bytes
  std::string Sign(const std::string& message) const;    // raw 64 bytes

 private:
  void* pkey_;
  std::string public_;
};

// A downloads page whose element carries `manifest` and `signature` as
// base64 (each broken over lines when `wrap`).
std::string Page(const std::string& manifest, const std::string& signature, bool wrap = false);
// A page with the manifest of `m` signed by `key`.
std::string SignedPage(const TestKey& key, const model::Manifest& m);

// A folder removed at the end of the test.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void WriteFile(const std::string& path, const std::string& data, int mode = 0644);
std::string ReadFile(const std::string& path);
// The names in a folder, sorted.
std::vector<std::string> Names(const std::string& dir);

// The real system, with the running program moved to `running` and hooks
// that let a test fail one call.
class TestSystem : public System {
 public:
  explicit TestSystem(std::string running) : running_(std::move(running)) {}
  base::Expected<std::string> Executable() override { return running_; }
  std::string TempDir() override { return temp.empty() ? real().TempDir() : temp; }
  base::Expected<std::vector<DirEntry>> List(const std::string& dir) override { return real().List(dir); }
  bool Exists(const std::string& path) override { return real().Exists(path); }
  bool IsRegularFile(const std::string& path) override { return real().IsRegularFile(path); }
  base::Error Remove(const std::string& path) override;
  base::Error Rename(const std::string& from, const std::string& to) override;
  base::Expected<std::unique_ptr<WritableFile>> CreateTemp(const std::string& dir, const std::string& prefix,
                                                           const std::string& suffix) override;
  base::Expected<std::string> ReadFile(const std::string& path, size_t limit) override {
    return real().ReadFile(path, limit);
  }
  base::Error SetMode(const std::string& path, int mode) override { return real().SetMode(path, mode); }
  base::Expected<std::unique_ptr<Child>> Start(const std::string& program) override;

  std::string temp;                                   // the temporary folder ("" real)
  std::string readOnly;                               // CreateTemp and Rename into it fail
  std::function<bool(const std::string& from)> failRename;  // true: that rename fails
  std::function<bool(const std::string& path)> failRemove;  // true: that removal fails
  std::vector<std::string> started;

 private:
  static System& real() { return System::Real(); }
  std::string running_;
};

}  // namespace kelva::release::testing
