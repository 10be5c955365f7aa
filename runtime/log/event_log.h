// Event and valve logging into log.db.
//
// Producers queue rows in the EventRing; Flush() writes all of them once per
// control cycle in one transaction and keeps them queued when log.db cannot
// be written, reporting the outage (LOG_WRITE_RECOVERED) and any dropped rows
// (AUDIT_DROPPED) once writing works again. Direct writes (WriteDirect) skip
// the queue for the events that must be stored just before the process ends.
//
// Threading: Record*, Flush and PruneEvents are called by the control cycle
// thread only (or by the main thread before that thread starts). WriteDirect
// and PruneValveLog open their own connection and may run on any thread; the
// tick they write is read atomically (the cycle thread moves it).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/core/clock.h"
#include "runtime/log/event_ring.h"

namespace kelva::log {

enum Severity : int { kDebug = 0, kInfo = 1, kNotice = 2, kWarning = 3, kError = 4, kCritical = 5 };

struct Event {
  int severity = kInfo;
  std::string_view category;
  std::string_view code;
  std::string_view subject_type;  // "sys" when empty
  int32_t subject_id = 0;         // 0 for none
  std::string_view subject_name;
  int32_t block = -1;             // negative for none
  std::string_view output;
  std::string_view reason;
  std::string details;            // a JSON object (see core::JsonObject), or empty
};

struct ValveRow {
  std::string_view name;
  int type = 0;  // 0 immersion, 1 ventilation
  int block = 0;
  int open = 0;
  int post_laf_busy = 0;
  int fast_drainage_busy = 0;
};

// The controller's local time of `utc` as SQLite's datetime() prints it.
std::string LocalDateTime(int64_t utc);

class EventLog {
 public:
  static constexpr int64_t kPruneIntervalMs = 3'600'000;
  static constexpr int kPruneBatch = 500;
  // Upper bound on rows kept whatever their age, given to the prune delete.
  static constexpr int64_t kPruneRowCap = 250'000;

  EventLog(std::string log_path, core::Clock& clock, int64_t run_id);
  static_assert(std::atomic<int64_t>::is_always_lock_free, "the tick is read by two threads");

  void set_tick(int64_t tick) { tick_.store(tick, std::memory_order_relaxed); }
  int64_t tick() const { return tick_.load(std::memory_order_relaxed); }
  int64_t run_id() const { return run_id_; }

  void Record(const Event& e);
  void RecordWithValue(const Event& e, double value);
  void RecordValveRow(const ValveRow& row);

  // Writes every queued row (step 12 of the cycle). No-op when empty.
  // Returns false when log.db could not be written (the rows stay queued).
  bool Flush();

  // Opens log.db, creates AuditEvent if needed, inserts one row, closes.
  // Returns true when the row was stored.
  bool WriteDirect(const Event& e);

  // Step 20 of the cycle: runs one pruning delete when a pass is open.
  void PruneEvents(int retention_days);

  // Deletes valve log rows older than three days (hourly, main thread).
  static bool PruneValveLog(const std::string& log_path, core::Clock& clock);

  const EventRing& ring() const { return ring_; }
  EventRing& ring() { return ring_; }
  bool event_table_ready() const { return event_table_ready_; }
  bool outage_open() const { return failed_since_ms_ >= 0; }
  bool prune_pass_open() const { return prune_open_; }

 private:
  Slot& Queue(const Event& e);
  void NoteFailure();

  std::string path_;
  core::Clock& clock_;
  int64_t run_id_;
  // Written by the cycle thread, read by the direct writes of the main
  // thread: 64 bits that a 32-bit controller must not read torn.
  std::atomic<int64_t> tick_{0};
  EventRing ring_;
  bool event_table_ready_ = false;
  bool valve_table_ready_ = false;
  int64_t failed_since_ms_ = -1;  // monotonic ms of the first failed write
  uint64_t dropped_reported_ = 0;
  // Pruning pass state.
  int64_t last_prune_start_ms_ = -1;
  bool prune_open_ = false;
  int64_t pruned_rows_ = 0;
};

}  // namespace kelva::log
