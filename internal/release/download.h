// Downloading a release's program file.
//
// The file is written as .kelva-update-<random>.part in the target folder,
// at most Size + 1 bytes are read (so one byte too many is seen), its length
// is checked before its SHA-256, and only a file that passed both is renamed
// to its stored name and made executable. Whatever happens, no .part file is
// left behind.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/sync.h"
#include "internal/model/release.h"
#include "internal/release/system.h"

namespace kelva::release {

// Called with (bytes so far, expected length): on the first read, on the
// last, and at most about five times a second in between.
using ProgressFunc = std::function<void(int64_t done, int64_t total)>;

inline constexpr auto kDownloadTimeout = std::chrono::minutes(30);

struct DownloadRequest {
  model::Asset Asset;
  std::string Dir;                  // where to store it
  std::string Running;              // the running program's path ("" when unknown)
  std::string ExtraCA;              // see Settings
  std::stop_token Stop;
  ProgressFunc Progress;
  std::chrono::milliseconds Timeout = kDownloadTimeout;
  const base::Clock* Clock = &base::Clock::Real();
};

// The full path of the stored file, or why there is none.
base::Expected<std::string> Download(System& sys, const DownloadRequest& request);

// The name a download is stored under: the asset's file name with "\" read
// as "/", reduced to its last element. ".", "..", "/", an empty name, and a
// name that would take the place of the running program, of the clean-up
// marker or of a leftover (which the next start deletes) give the neutral
// "kelva-updater-download".
std::string safeName(std::string_view filename, std::string_view runningName);

// Whether a file name is a leftover of an earlier self-update:
// (?i)^\.?KELVA[- ]Update(r)?.*\.(old|part)$
bool IsLeftover(std::string_view name);

inline constexpr char kCleanupMarker[] = ".kelva-updater-cleanup";

// Reports reads of a stream as ProgressFunc asks. Not thread-safe.
class reporter {
 public:
  reporter(int64_t total, ProgressFunc report, const base::Clock& clock)
      : total_(total), report_(std::move(report)), clock_(clock) {}
  // After each read of n bytes; `ended` when the read ended the stream.
  void read(int64_t n, bool ended);
  int64_t done() const { return done_; }

 private:
  int64_t total_;
  int64_t done_ = 0;
  std::chrono::steady_clock::time_point last_{};  // zero: the first read reports
  bool reported_ = false;
  ProgressFunc report_;
  const base::Clock& clock_;
};

}  // namespace kelva::release
