/*
 * Reports control-cycle state changes as events in the shared EventLog, and each class keeps only
 * the previous cycle's view. SettingsReloader reads two RuntimeSetting values at most hourly
 * through ParseSetting, and keeps its last values when a query fails. ClockStepDetector compares
 * wall minus monotonic time between calls. ConfigReadReporter folds five read results into a
 * failure mask and watches the global parameters, and PendingWritesReporter records only when the
 * pending list turns non-empty or empty.
 */
#include "runtime/log/reports.h"

#include <cerrno>
#include <cstdlib>

#include "runtime/core/json_writer.h"
#include "runtime/strings/strings.h"

namespace kelva::log {

using strings::Text;
namespace {

// A setting's value: the default for a missing row, NULL or a value out of
// range; nothing when the query itself failed (the caller keeps what it had).
std::optional<int> ReadSetting(db::Db& conn, const char* key, int lo, int hi, int dflt) {
  db::Stmt s = conn.Prepare(Text(strings::kSqlReadSetting));
  if (!s) return std::nullopt;
  s.Bind(1, std::string_view(key));
  const int rc = sqlite3_step(s.get());
  if (rc == SQLITE_DONE) return dflt;
  if (rc != SQLITE_ROW) return std::nullopt;
  if (sqlite3_column_type(s.get(), 0) == SQLITE_NULL) return dflt;
  return ParseSetting(reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 0)), lo, hi, dflt);
}

}  // namespace

int ParseSetting(const char* text, int lo, int hi, int dflt) {
  if (text == nullptr) return dflt;
  while (*text == ' ') ++text;
  if (*text == 0) return dflt;
  errno = 0;
  char* end = nullptr;
  // strtoll stops at 'e' or 'x', so "1e1" and "15x" fail the end check below; a value beyond long
  // long sets errno to ERANGE, and both cases give dflt.
  const long long v = std::strtoll(text, &end, 10);
  while (*end == ' ') ++end;
  if (errno != 0 || *end != 0 || v < lo || v > hi) return dflt;
  return static_cast<int>(v);
}

bool SettingsReloader::MaybeReload(db::Db* test_db) {
  const int64_t now = clock_.MonoMs();
  // A negative last_ms_ means no reload has happened yet, so the first call always goes through.
  // After a reload at t, a call at t + 3,599,999 returns false and one at t + 3,600,000 reloads.
  if (last_ms_ >= 0 && now - last_ms_ < kIntervalMs) return false;
  // The table is created when absent, so a test.db without it reads as missing rows, which means
  // defaults. Neither this return nor the one after the reads updates last_ms_, so the next call
  // tries again at once.
  if (test_db == nullptr || !test_db->Exec(Text(strings::kSqlCreateRuntimeSetting))) return false;
  const std::optional<int> retention = ReadSetting(*test_db, Text(strings::kSettingRetentionDays),
                                                   RuntimeSettings::kMinRetentionDays,
                                                   RuntimeSettings::kMaxRetentionDays,
                                                   RuntimeSettings::kDefaultRetentionDays);
  const std::optional<int> interval = ReadSetting(*test_db, Text(strings::kSettingStatusInterval), 0, 3600,
                                                  RuntimeSettings::kDefaultStatusIntervalS);
  // A busy or failing read is no reason to fall back to the defaults (a
  // shorter retention would prune events for good): keep the values and try
  // again next cycle.
  if (!retention || !interval) return false;
  const RuntimeSettings next{.retention_days = *retention, .status_interval_s = *interval};
  // The first reload only sets the baseline: settings_ held defaults rather than read values, and
  // comparing against them would report a change that never happened.
  const bool first = last_ms_ < 0;
  last_ms_ = now;
  if (!first && next != settings_) {
    log_.Record({.severity = kNotice,
                 .category = Text(strings::kCategoryConfig),
                 .code = Text(strings::kCodeAuditSettingsChanged),
                 .reason = Text(strings::kReasonConfig),
                 .details = core::JsonObject()
                                .Int(Text(strings::kKeyRetentionDays), next.retention_days)
                                .Int(Text(strings::kKeyStatusIntervalS), next.status_interval_s)
                                .Finish()});
  }
  settings_ = next;
  return true;
}

void ClockStepDetector::Check() {
  // Both clocks advance together, so the offset only moves when the wall clock steps. For example,
  // a +6000 ms step is recorded as forward with step_s 6, and -4999 ms is not recorded.
  const int64_t offset = clock_.WallMs() - clock_.MonoMs();
  if (last_offset_) {
    const int64_t step = offset - *last_offset_;
    if (step > kThresholdMs || step < -kThresholdMs) {
      log_.Record({.severity = kWarning,
                   .category = Text(strings::kCategorySystem),
                   .code = Text(strings::kCodeClockStepped),
                   .reason = step > 0 ? Text(strings::kReasonForward) : Text(strings::kReasonBack),
                   .details = core::JsonObject().Int(Text(strings::kKeyStepS), step / 1000).Finish()});
    }
  }
  last_offset_ = offset;
}

void ConfigReadReporter::Report(const ConfigReadResults& r) {
  // Each read has its own bit, so a change in which reads fail is recorded again even while some
  // still fail. last_failures_ starts at 0, so an all-good first report records nothing.
  unsigned failures = 0;
  if (!r.db_opened) failures |= 1;
  if (!r.globals_ok) failures |= 2;
  if (!r.lights_ok) failures |= 4;
  if (!r.control_points_ok) failures |= 8;
  if (!r.pressure_ok) failures |= 16;
  if (failures != last_failures_) {
    if (failures != 0) {
      log_.Record(
          {.severity = kWarning,
           .category = Text(strings::kCategoryConfig),
           .code = Text(strings::kCodeConfigReadFailed),
           .reason = r.db_opened ? Text(strings::kReasonQueryFailed) : Text(strings::kReasonDbUnavailable),
           .details = core::JsonObject()
                          .Bool(Text(strings::kKeyGlobalParameters), r.globals_ok)
                          .Bool(Text(strings::kKeyLightPoints), r.lights_ok)
                          .Bool(Text(strings::kKeyControlPoints), r.control_points_ok)
                          .Bool(Text(strings::kKeyPressureController), r.pressure_ok)
                          .Finish()});
    } else {
      log_.Record({.severity = kInfo,
                   .category = Text(strings::kCategoryConfig),
                   .code = Text(strings::kCodeConfigReadRecovered),
                   .reason = Text(strings::kReasonReadOk)});
    }
    last_failures_ = failures;
  }
  if (r.globals_ok) {
    // Only good reads set last_globals_, so the first good read sets the baseline, and a failed
    // cycle in between neither clears it nor hides a change.
    if (last_globals_ && *last_globals_ != r.globals) {
      log_.Record({.severity = kNotice,
                   .category = Text(strings::kCategoryConfig),
                   .code = Text(strings::kCodeGlobalParametersChanged),
                   .reason = Text(strings::kReasonConfig),
                   .details = core::JsonObject()
                                  .Int(Text(strings::kKeyPostLafStart), r.globals.post_laf_start)
                                  .Int(Text(strings::kKeyPostLafDuration), r.globals.post_laf_duration)
                                  .Num(Text(strings::kKeyPostLafPressure), r.globals.post_laf_pressure)
                                  .Int(Text(strings::kKeyMaxValves), r.globals.max_simultaneous_valves)
                                  .Finish()});
    }
    last_globals_ = r.globals;
  }
}

void PendingWritesReporter::Report(size_t pending) {
  // pending_ makes this edge-triggered: the warning, which carries that cycle's count, fires only
  // when the list turns non-empty, and the info event fires only when it empties. Growing from 2
  // to 3 records nothing.
  if (pending > 0 && !pending_) {
    log_.Record(
        {.severity = kWarning,
         .category = Text(strings::kCategoryConfig),
         .code = Text(strings::kCodeTestdbWritePending),
         .reason = Text(strings::kReasonDbUnavailable),
         .details =
             core::JsonObject().Int(Text(strings::kKeyCount), static_cast<int64_t>(pending)).Finish()});
  } else if (pending == 0 && pending_) {
    log_.Record({.severity = kInfo,
                 .category = Text(strings::kCategoryConfig),
                 .code = Text(strings::kCodeTestdbWritesDone)});
  }
  pending_ = pending > 0;
}

}  // namespace kelva::log
