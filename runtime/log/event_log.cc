/*
 * Queues audit events and valve rows in an EventRing, stamped with wall time, monotonic time and
 * the tick, and writes them to log.db later. Flush opens a fresh connection, creates each table
 * until it succeeds, prepares both inserts inside one immediate transaction, steps every queued
 * slot and commits. On any failure it rolls back, leaves the queue as it was and notes when the
 * outage began. After a commit, recovery and ring drops are reported as new queued events.
 * WriteDirect and both prune methods skip the ring and use their own short connections.
 */
#include "runtime/log/event_log.h"

#include <time.h>

#include <cstdio>

#include "runtime/core/json_writer.h"
#include "runtime/db/db.h"
#include "runtime/strings/strings.h"

namespace kelva::log {
namespace {

// The statements are in the string table (kSqlInsertEvent, kSqlInsertValveRow,
// kSqlPruneEvents, kSqlPruneValveLog). Pruning events takes at most ?2 rows:
// the oldest older than the cut-off (?1), and rows beyond the newest ?3 so
// the file stays bounded even when the clock is wrong. Each half is a range
// (the Utc index, the Id order), so a delete reads no more than the rows it
// removes, and a pass's last delete, which finds fewer, does not scan the
// table while holding the write lock.

// Each creation starts with the page size, which only a new, empty file
// takes (see schema/log.sql); on an existing file it changes nothing.
std::string CreateEventTableSql() {
  return std::string(strings::Text(strings::kSqlLogPageSize)) +
         strings::Text(strings::kSqlCreateAuditEvent) + strings::Text(strings::kSqlCreateAuditEventIndexes);
}
std::string CreateValveTableSql() {
  return std::string(strings::Text(strings::kSqlLogPageSize)) +
         strings::Text(strings::kSqlCreateControlPointLogging) +
         strings::Text(strings::kSqlCreateControlPointLoggingIndex);
}

// Views a slot's char field up to its first NUL byte, so the text bound is the copy kept in the
// slot, not the producer's string_view.
std::string_view Text(const char* field) { return std::string_view(field); }

// A field whose first byte is NUL binds NULL, so an empty reason, details, name or output is
// stored as NULL rather than ''.
void BindOptionalText(db::Stmt& s, int i, const char* field) {
  if (field[0] == 0) {
    s.BindNull(i);
  } else {
    s.Bind(i, Text(field));
  }
}

// Binds the sixteen parameters of the insert in column order. Subject id 0, a negative block and
// has_value == 0 become NULL; category, code and subject type are always bound as text.
void BindEvent(db::Stmt& s, const Slot& slot, int64_t run_id) {
  s.Bind(1, slot.utc)
      .Bind(2, int64_t{slot.ms})
      .Bind(3, slot.mono_ms)
      .Bind(4, run_id)
      .Bind(5, slot.tick)
      .Bind(6, int64_t{slot.severity})
      .Bind(7, Text(slot.category))
      .Bind(8, Text(slot.code))
      .Bind(9, Text(slot.subject_type));
  if (slot.subject_id == 0) {
    s.BindNull(10);
  } else {
    s.Bind(10, int64_t{slot.subject_id});
  }
  BindOptionalText(s, 11, slot.name);
  if (slot.block < 0) {
    s.BindNull(12);
  } else {
    s.Bind(12, int64_t{slot.block});
  }
  BindOptionalText(s, 13, slot.output);
  if (slot.has_value) {
    s.Bind(14, slot.value);
  } else {
    s.BindNull(14);
  }
  BindOptionalText(s, 15, slot.reason);
  BindOptionalText(s, 16, slot.details);
}

// The timestamp is local datetime text, so the valve prune can compare it as a string against
// LocalDateTime of its cut-off. ints[0..4] fill ?3..?7 in the order type, block, open,
// post_laf_busy, fast_drainage_busy.
void BindValveRow(db::Stmt& s, const Slot& slot) {
  s.Bind(1, std::string_view(LocalDateTime(slot.utc))).Bind(2, Text(slot.name));
  for (int k = 0; k < 5; ++k) s.Bind(3 + k, int64_t{slot.ints[k]});
}

// A single step with no retry. Reset and cleared bindings let the next slot reuse the statement; a
// false result ends the flush loop and rolls back the whole batch.
bool StepOnce(db::Stmt& s) {
  const int rc = sqlite3_step(s.get());
  sqlite3_reset(s.get());
  sqlite3_clear_bindings(s.get());
  return rc == SQLITE_DONE;
}

}  // namespace

// Uses the process time zone. With TZ=UTC, 1780000000 gives "2026-05-28 20:26:40": tm_year counts
// from 1900 and tm_mon from 0.
std::string LocalDateTime(int64_t utc) {
  const time_t t = static_cast<time_t>(utc);
  tm local{};
  localtime_r(&t, &local);
  char buf[80];
  std::snprintf(buf, sizeof buf, strings::Text(strings::kLocalDateTimeFormat), local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return buf;
}

EventLog::EventLog(std::string log_path, core::Clock& clock, int64_t run_id)
    : path_(std::move(log_path)), clock_(clock), run_id_(run_id) {}

// Splits wall milliseconds into seconds and a remainder: 1780000000123 gives utc 1780000000 and ms
// 123. Any negative block is normalised to -1, which BindEvent turns into NULL.
Slot& EventLog::Queue(const Event& e) {
  Slot& slot = ring_.Push();
  const int64_t wall = clock_.WallMs();
  slot.kind = SlotKind::kEvent;
  slot.utc = wall / 1000;
  slot.ms = static_cast<uint32_t>(wall % 1000);
  slot.mono_ms = clock_.MonoMs();
  slot.tick = tick();
  slot.block = e.block < 0 ? -1 : e.block;
  slot.severity = static_cast<uint32_t>(e.severity);
  SetField(slot.name, e.subject_name);
  SetField(slot.category, e.category);
  SetField(slot.code, e.code);
  SetField(slot.subject_type,
           e.subject_type.empty() ? std::string_view(strings::Text(strings::kSubjectSys)) : e.subject_type);
  slot.subject_id = e.subject_id;
  SetField(slot.output, e.output);
  SetField(slot.reason, e.reason);
  SetField(slot.details, e.details);
  return slot;
}

void EventLog::Record(const Event& e) { Queue(e); }

// The value is set on the slot Queue returned; has_value makes column 14 non-NULL.
void EventLog::RecordWithValue(const Event& e, double value) {
  Slot& slot = Queue(e);
  slot.has_value = 1;
  slot.value = value;
}

// The slot's own block stays -1 because the valve's block travels in ints[1].
void EventLog::RecordValveRow(const ValveRow& row) {
  Slot& slot = ring_.Push();
  const int64_t wall = clock_.WallMs();
  slot.kind = SlotKind::kValveRow;
  slot.utc = wall / 1000;
  slot.ms = static_cast<uint32_t>(wall % 1000);
  slot.mono_ms = clock_.MonoMs();
  slot.tick = tick();
  slot.block = -1;
  SetField(slot.name, row.name);
  slot.ints[0] = row.type;
  slot.ints[1] = row.block;
  slot.ints[2] = row.open;
  slot.ints[3] = row.post_laf_busy;
  slot.ints[4] = row.fast_drainage_busy;
}

// Only the first failure of an outage sets the start. Later failures keep it, so the reported down
// time counts from the first one.
void EventLog::NoteFailure() {
  if (failed_since_ms_ < 0) failed_since_ms_ = clock_.MonoMs();
}

bool EventLog::Flush() {
  if (ring_.empty()) return true;
  bool ok = false;
  {
    // The inner block closes the connection before the drop check below.
    auto conn = db::Db::Open(path_, db::OpenMode::kCreateIfMissing, clock_);
    if (!conn) {
      NoteFailure();
      return false;
    }
    // Creation runs outside the transaction and is retried on each flush until it succeeds once.
    if (!event_table_ready_) event_table_ready_ = conn->Exec(CreateEventTableSql().c_str());
    if (!valve_table_ready_) valve_table_ready_ = conn->Exec(CreateValveTableSql().c_str());

    // BEGIN IMMEDIATE takes the write lock up front, so a page holding the file makes the flush
    // fail here instead of partway through the inserts.
    ok = conn->Exec(strings::Text(strings::kSqlBeginImmediate));
    db::Stmt events, valves;
    if (ok) {
      // A table dropped behind our back is created again at once.
      auto prepare = [&](bool& ready, const std::string& create, const char* insert) {
        db::Stmt s;
        if (ready) s = conn->Prepare(insert);
        if (ready && !s && conn->LastErrorIsNoSuchTable()) {
          ready = conn->Exec(create.c_str());
          if (ready) s = conn->Prepare(insert);
        }
        if (!s) ready = false;
        return s;
      };
      events = prepare(event_table_ready_, CreateEventTableSql(), strings::Text(strings::kSqlInsertEvent));
      valves = prepare(valve_table_ready_, CreateValveTableSql(), strings::Text(strings::kSqlInsertValveRow));
      // One prepared insert is enough. Slots of a kind without a statement are skipped by the
      // loop's continue and stay queued.
      ok = events || valves;
    }
    // The count is fixed before the loop. Rows that Record adds afterwards (recovery, drops) stay
    // behind the written ones and are removed by no PopFront(queued).
    const size_t queued = ring_.size();
    size_t written = 0;
    for (size_t i = 0; ok && i < queued; ++i) {
      const Slot& slot = ring_.at(i);
      if (slot.kind == SlotKind::kEvent && events) {
        BindEvent(events, slot, run_id_);
        ok = StepOnce(events);
      } else if (slot.kind == SlotKind::kValveRow && valves) {
        BindValveRow(valves, slot);
        ok = StepOnce(valves);
      } else {
        continue;
      }
      if (ok) ++written;
      // A table dropped during the batch clears its ready flag, so the next flush creates it
      // again; this batch still rolls back.
      if (!ok && conn->LastErrorIsNoSuchTable()) {
        if (slot.kind == SlotKind::kEvent) event_table_ready_ = false;
        if (slot.kind == SlotKind::kValveRow) valve_table_ready_ = false;
      }
    }
    events = db::Stmt();
    valves = db::Stmt();
    if (ok) ok = conn->Exec(strings::Text(strings::kSqlCommit));
    if (!ok) {
      // The rollback result is ignored. If BEGIN itself failed there is no transaction and this
      // call changes nothing.
      sqlite3_exec(conn->handle(), strings::Text(strings::kSqlRollback), nullptr, nullptr, nullptr);
      NoteFailure();
    } else {
      // After a commit, a ready flag still set means that kind's rows were inserted. Only those
      // are taken from the front of the queue.
      const bool all_events = event_table_ready_;
      const bool all_valves = valve_table_ready_;
      if (all_events && all_valves) {
        ring_.PopFront(queued);
      } else if (all_valves) {
        ring_.RemoveKindInFront(queued, SlotKind::kValveRow);
      } else {
        ring_.RemoveKindInFront(queued, SlotKind::kEvent);
      }
      if (failed_since_ms_ >= 0) {
        // For example, a first failure at monotonic 5,000,000 and a commit at 5,010,400 gives
        // down_s 10.
        const int64_t down_s = (clock_.MonoMs() - failed_since_ms_) / 1000;
        failed_since_ms_ = -1;
        Record({.severity = kWarning,
                .category = strings::Text(strings::kCategorySystem),
                .code = strings::Text(strings::kCodeLogWriteRecovered),
                .reason = strings::Text(strings::kReasonLogDbUnavailable),
                .details = core::JsonObject()
                               .Int(strings::Text(strings::kKeyDownS), down_s)
                               .Int(strings::Text(strings::kKeyRows), static_cast<int64_t>(written))
                               .Finish()});
      }
    }
  }
  const uint64_t dropped = ring_.dropped();
  // The report waits until the ring is under half full and carries only the drops since the last
  // report. For example, 52 dropped and 0 reported gives dropped 52 and total 52.
  if (dropped != dropped_reported_ && ring_.size() < EventRing::kCapacity / 2) {
    Record({.severity = kWarning,
            .category = strings::Text(strings::kCategorySystem),
            .code = strings::Text(strings::kCodeAuditDropped),
            .reason = strings::Text(strings::kReasonRingFull),
            .details = core::JsonObject()
                           .Int(strings::Text(strings::kKeyDropped),
                                static_cast<int64_t>(dropped - dropped_reported_))
                           .Int(strings::Text(strings::kKeyTotal), static_cast<int64_t>(dropped))
                           .Finish()});
    dropped_reported_ = dropped;
  }
  return ok;
}

// Creates the table on every call and keeps no ready flag. It touches neither the ring nor the
// pass state, and StepUpdate supplies the lock retries.
bool EventLog::WriteDirect(const Event& e) {
  auto conn = db::Db::Open(path_, db::OpenMode::kCreateIfMissing, clock_);
  if (!conn) return false;
  if (!conn->Exec(CreateEventTableSql().c_str())) return false;
  db::Stmt insert = conn->Prepare(strings::Text(strings::kSqlInsertEvent));
  if (!insert) return false;
  // Build the row in a scratch slot so it is cut exactly like queued rows.
  Slot slot{};
  const int64_t wall = clock_.WallMs();
  slot.kind = SlotKind::kEvent;
  slot.utc = wall / 1000;
  slot.ms = static_cast<uint32_t>(wall % 1000);
  slot.mono_ms = clock_.MonoMs();
  slot.tick = tick();
  slot.block = e.block < 0 ? -1 : e.block;
  slot.severity = static_cast<uint32_t>(e.severity);
  SetField(slot.name, e.subject_name);
  SetField(slot.category, e.category);
  SetField(slot.code, e.code);
  SetField(slot.subject_type,
           e.subject_type.empty() ? std::string_view(strings::Text(strings::kSubjectSys)) : e.subject_type);
  slot.subject_id = e.subject_id;
  SetField(slot.output, e.output);
  SetField(slot.reason, e.reason);
  SetField(slot.details, e.details);
  BindEvent(insert, slot, run_id_);
  return conn->StepUpdate(insert);
}

// A pass opens at most once per kPruneIntervalMs of monotonic time and deletes up to kPruneBatch
// rows per call. It ends when a delete removes fewer. With 1200 old rows, calls delete 500, 500
// and 200, then AUDIT_PRUNED is queued with rows 1200.
void EventLog::PruneEvents(int retention_days) {
  if (!event_table_ready_) return;
  const int64_t now = clock_.MonoMs();
  if (!prune_open_ && (last_prune_start_ms_ < 0 || now - last_prune_start_ms_ >= kPruneIntervalMs)) {
    prune_open_ = true;
    last_prune_start_ms_ = now;
    pruned_rows_ = 0;
  }
  if (!prune_open_) return;
  auto conn = db::Db::Open(path_, db::OpenMode::kCreateIfMissing, clock_);
  // A failed open or prepare leaves the pass open, so the next call tries again.
  if (!conn) return;
  db::Stmt del = conn->Prepare(strings::Text(strings::kSqlPruneEvents));
  if (!del) return;
  // Seconds since the epoch: a retention of 14 days puts the cut-off 1,209,600 s before now.
  const int64_t cutoff = clock_.WallMs() / 1000 - int64_t{retention_days} * 86400;
  del.Bind(1, cutoff).Bind(2, int64_t{kPruneBatch}).Bind(3, kPruneRowCap);
  if (!conn->StepUpdate(del)) return;
  // StepUpdate leaves the statement reset, but sqlite3_changes still reports the rows deleted by
  // the completed step.
  const int deleted = sqlite3_changes(conn->handle());
  pruned_rows_ += deleted;
  if (deleted < kPruneBatch) {
    prune_open_ = false;
    if (pruned_rows_ > 0) {
      Record({.severity = kDebug,
              .category = strings::Text(strings::kCategorySystem),
              .code = strings::Text(strings::kCodeAuditPruned),
              .reason = strings::Text(strings::kReasonRetention),
              .details = core::JsonObject()
                             .Int(strings::Text(strings::kKeyRows), pruned_rows_)
                             .Int(strings::Text(strings::kKeyRetentionDays), retention_days)
                             .Finish()});
    }
  }
}

// Static, so it needs no EventLog. The cut-off is three days back, printed as local datetime text
// to match the stored Timestamp strings.
bool EventLog::PruneValveLog(const std::string& log_path, core::Clock& clock) {
  auto conn = db::Db::Open(log_path, db::OpenMode::kCreateIfMissing, clock);
  if (!conn) return false;
  if (!conn->Exec(CreateValveTableSql().c_str())) return false;
  db::Stmt del = conn->Prepare(strings::Text(strings::kSqlPruneValveLog));
  if (!del) return false;
  del.Bind(1, std::string_view(LocalDateTime(clock.WallMs() / 1000 - 3 * 86400)));
  return conn->StepUpdate(del);
}

}  // namespace kelva::log
