#include "runtime/log/reports.h"

#include <cerrno>
#include <cstdlib>

#include "runtime/core/json_writer.h"
#include "runtime/schema/schema_sql.h"

namespace kelva::log {
namespace {

constexpr char kReadSetting[] = "SELECT Value FROM RuntimeSetting WHERE Key = ?1";

int ReadSetting(db::Db& conn, const char* key, int lo, int hi, int dflt) {
  db::Stmt s = conn.Prepare(kReadSetting);
  if (!s) return dflt;
  s.Bind(1, std::string_view(key));
  int value = dflt;
  if (sqlite3_step(s.get()) == SQLITE_ROW && sqlite3_column_type(s.get(), 0) != SQLITE_NULL) {
    value = ParseSetting(reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 0)), lo, hi,
                         dflt);
  }
  return value;
}

}  // namespace

int ParseSetting(const char* text, int lo, int hi, int dflt) {
  if (text == nullptr) return dflt;
  while (*text == ' ') ++text;
  if (*text == 0) return dflt;
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(text, &end, 10);
  while (*end == ' ') ++end;
  if (errno != 0 || *end != 0 || v < lo || v > hi) return dflt;
  return static_cast<int>(v);
}

bool SettingsReloader::MaybeReload(db::Db* test_db) {
  const int64_t now = clock_.MonoMs();
  if (last_ms_ >= 0 && now - last_ms_ < kIntervalMs) return false;
  if (test_db == nullptr || !test_db->Exec(schema::kSqlRuntimeSetting)) return false;
  RuntimeSettings next;
  next.retention_days =
      ReadSetting(*test_db, kRetentionKey, 10, 30, RuntimeSettings::kDefaultRetentionDays);
  next.status_interval_s =
      ReadSetting(*test_db, kStatusIntervalKey, 0, 3600, RuntimeSettings::kDefaultStatusIntervalS);
  const bool first = last_ms_ < 0;
  last_ms_ = now;
  if (!first && next != settings_) {
    log_.Record({.severity = kNotice,
                 .category = "config",
                 .code = "AUDIT_SETTINGS_CHANGED",
                 .reason = "CONFIG",
                 .details = core::JsonObject()
                                .Int("retention_days", next.retention_days)
                                .Int("status_interval_s", next.status_interval_s)
                                .Finish()});
  }
  settings_ = next;
  return true;
}

void ClockStepDetector::Check() {
  const int64_t offset = clock_.WallMs() - clock_.MonoMs();
  if (last_offset_) {
    const int64_t step = offset - *last_offset_;
    if (step > kThresholdMs || step < -kThresholdMs) {
      log_.Record({.severity = kWarning,
                   .category = "system",
                   .code = "CLOCK_STEPPED",
                   .reason = step > 0 ? "FORWARD" : "BACK",
                   .details = core::JsonObject().Int("step_s", step / 1000).Finish()});
    }
  }
  last_offset_ = offset;
}

void ConfigReadReporter::Report(const ConfigReadResults& r) {
  unsigned failures = 0;
  if (!r.db_opened) failures |= 1;
  if (!r.globals_ok) failures |= 2;
  if (!r.lights_ok) failures |= 4;
  if (!r.control_points_ok) failures |= 8;
  if (!r.pressure_ok) failures |= 16;
  if (failures != last_failures_) {
    if (failures != 0) {
      log_.Record({.severity = kWarning,
                   .category = "config",
                   .code = "CONFIG_READ_FAILED",
                   .reason = r.db_opened ? "QUERY_FAILED" : "DB_UNAVAILABLE",
                   .details = core::JsonObject()
                                  .Bool("global_parameters", r.globals_ok)
                                  .Bool("light_points", r.lights_ok)
                                  .Bool("control_points", r.control_points_ok)
                                  .Bool("pressure_controller", r.pressure_ok)
                                  .Finish()});
    } else {
      log_.Record({.severity = kInfo,
                   .category = "config",
                   .code = "CONFIG_READ_RECOVERED",
                   .reason = "READ_OK"});
    }
    last_failures_ = failures;
  }
  if (r.globals_ok) {
    if (last_globals_ && *last_globals_ != r.globals) {
      log_.Record({.severity = kNotice,
                   .category = "config",
                   .code = "GLOBAL_PARAMETERS_CHANGED",
                   .reason = "CONFIG",
                   .details = core::JsonObject()
                                  .Int("post_laf_start", r.globals.post_laf_start)
                                  .Int("post_laf_duration", r.globals.post_laf_duration)
                                  .Num("post_laf_pressure", r.globals.post_laf_pressure)
                                  .Int("max_valves", r.globals.max_simultaneous_valves)
                                  .Finish()});
    }
    last_globals_ = r.globals;
  }
}

void PendingWritesReporter::Report(size_t pending) {
  if (pending > 0 && !pending_) {
    log_.Record({.severity = kWarning,
                 .category = "config",
                 .code = "TESTDB_WRITE_PENDING",
                 .reason = "DB_UNAVAILABLE",
                 .details = core::JsonObject().Int("count", static_cast<int64_t>(pending)).Finish()});
  } else if (pending == 0 && pending_) {
    log_.Record({.severity = kInfo, .category = "config", .code = "TESTDB_WRITES_DONE"});
  }
  pending_ = pending > 0;
}

}  // namespace kelva::log
