// The small detectors of the control cycle that only report: the runtime
// settings reload, wall-clock steps, the configuration read status, the
// global parameters and the pending test.db writes. Each keeps the state of
// the previous cycle and records an event into the EventLog when it changes.
// Used by the control cycle thread only.
#pragma once

#include <cstdint>
#include <optional>

#include "runtime/core/clock.h"
#include "runtime/db/db.h"
#include "runtime/log/event_log.h"
#include "runtime/plant/global_parameters.h"
#include "runtime/strings/strings.h"

namespace kelva::log {

struct RuntimeSettings {
  static constexpr int kDefaultRetentionDays = 14;
  static constexpr int kMinRetentionDays = 10;
  static constexpr int kMaxRetentionDays = 30;
  static constexpr int kDefaultStatusIntervalS = 0;
  int retention_days = kDefaultRetentionDays;
  int status_interval_s = kDefaultStatusIntervalS;  // 0 = bus status poll off
  bool operator==(const RuntimeSettings&) const = default;
};

// The keys of RuntimeSetting it reads: strings::kSettingRetentionDays
// ("audit.retention_days") and strings::kSettingStatusInterval
// ("kbus.status_interval_s").

// Parses a setting's text: a decimal integer within [lo, hi], else `dflt`.
int ParseSetting(const char* text, int lo, int hi, int dflt);

class SettingsReloader {
 public:
  static constexpr int64_t kIntervalMs = 3'600'000;
  SettingsReloader(EventLog& log, core::Clock& clock) : log_(log), clock_(clock) {}
  // Step 6: reloads at the first call and then hourly, through the cycle's
  // test.db connection (null when it could not be opened: no reload). A
  // reload whose query fails keeps the values last read and is tried again
  // at the next call. Returns true when a reload happened (settings() may
  // have changed).
  bool MaybeReload(db::Db* test_db);
  const RuntimeSettings& settings() const { return settings_; }
  // True once a reload has read the settings; until then settings() holds
  // the defaults, which are not what the controller is set to.
  bool loaded() const { return last_ms_ >= 0; }

 private:
  EventLog& log_;
  core::Clock& clock_;
  RuntimeSettings settings_;
  int64_t last_ms_ = -1;
};

class ClockStepDetector {
 public:
  static constexpr int64_t kThresholdMs = 5000;
  ClockStepDetector(EventLog& log, core::Clock& clock) : log_(log), clock_(clock) {}
  // Step 2: compares wall − monotonic with the previous cycle's.
  void Check();

 private:
  EventLog& log_;
  core::Clock& clock_;
  std::optional<int64_t> last_offset_;
};

struct ConfigReadResults {
  bool db_opened = false;
  bool globals_ok = false;
  bool lights_ok = false;
  bool control_points_ok = false;
  bool pressure_ok = false;
  plant::GlobalParameters globals;  // meaningful when globals_ok
};

class ConfigReadReporter {
 public:
  explicit ConfigReadReporter(EventLog& log) : log_(log) {}
  // Step 11.
  void Report(const ConfigReadResults& r);

 private:
  EventLog& log_;
  unsigned last_failures_ = 0;
  std::optional<plant::GlobalParameters> last_globals_;
};

class PendingWritesReporter {
 public:
  explicit PendingWritesReporter(EventLog& log) : log_(log) {}
  // Step 17: reports when the pending list becomes non-empty or empty.
  void Report(size_t pending);

 private:
  EventLog& log_;
  bool pending_ = false;
};

}  // namespace kelva::log
