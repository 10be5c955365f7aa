/*
 * Writes bus-scan address entries into three tables of test.db, building each SQL statement from
 * string-table fragments around a table name. The connection opens on the first Put or RemoveAbove
 * and is then kept. Every open, prepare and step goes through Retry, which sleeps 1 ms between
 * attempts and draws on one failure counter for the sink's whole life. The budget therefore caps
 * total failures, not failures per call.
 */
#include "runtime/bus/address_tables.h"

#include "runtime/strings/strings.h"

namespace kelva::bus {

using strings::Text;
namespace {

const char* TableName(AddressTable t) {
  switch (t) {
    case AddressTable::kDigitalOut:
      return Text(strings::kTableDigitalOut);
    case AddressTable::kAnalogOut:
      return Text(strings::kTableAnalogOut);
    case AddressTable::kAnalogIn:
      return Text(strings::kTableAnalogIn);
  }
  // Reached only for a value outside the enum.
  return Text(strings::kTableDigitalOut);
}

std::string InsertSql(AddressTable t) {
  return std::string(Text(strings::kSqlInsertInto)) + TableName(t) + Text(strings::kSqlInsertAddressTail);
}

std::string UpdateSql(AddressTable t) {
  return std::string(Text(strings::kSqlUpdate)) + TableName(t) + Text(strings::kSqlUpdateAddressTail);
}

}  // namespace

SqliteAddressSink::SqliteAddressSink(std::string test_db_path, core::Clock& clock,
                                     int failure_budget)
    : path_(std::move(test_db_path)), clock_(clock), budget_(failure_budget) {}

template <typename F>
bool SqliteAddressSink::Retry(F&& step) {
  while (!step()) {
    // failures_ is never reset. With a budget of 3, the third failed attempt across all calls
    // returns false.
    if (++failures_ >= budget_) return false;
    clock_.SleepMs(1);
  }
  return true;
}

bool SqliteAddressSink::Connected() {
  return Retry([&] {
    if (!db_) db_ = db::Db::Open(path_, db::OpenMode::kExisting, clock_);
    return db_ != nullptr;
  });
}

bool SqliteAddressSink::Put(AddressTable table, const AddressEntry& e) {
  if (!Connected()) return false;
  bool exists = false;
  auto run = [&](const std::string& sql) {
    db::Stmt s;
    if (!Retry([&] { return bool(s = db_->Prepare(sql.c_str())); })) return false;
    s.Bind(1, int64_t{e.id})
        .Bind(2, std::string_view(e.name))
        .Bind(3, std::string_view(e.type))
        .Bind(4, int64_t{e.module})
        .Bind(5, int64_t{e.channel})
        .Bind(6, int64_t{e.position})
        .Bind(7, int64_t{e.width});
    return Retry([&] {
      const int rc = sqlite3_step(s.get());
      // Reset straight after the step, so the same statement can be stepped again by the retry or
      // by the update.
      sqlite3_reset(s.get());
      if (rc == SQLITE_CONSTRAINT) {
        // The flag stays set, so Put then runs the update with the same seven bindings.
        exists = true;  // a row with this Id: update it instead
        return true;
      }
      return rc == SQLITE_DONE;
    });
  };
  if (!run(InsertSql(table))) return false;
  // With no conflict, the insert alone succeeds.
  return !exists || run(UpdateSql(table));
}

bool SqliteAddressSink::RemoveAbove(AddressTable table, int highest_id) {
  if (!Connected()) return false;
  const std::string sql =
      std::string(Text(strings::kSqlDeleteFrom)) + TableName(table) + Text(strings::kSqlDeleteAddressTail);
  db::Stmt s;
  if (!Retry([&] { return bool(s = db_->Prepare(sql.c_str())); })) return false;
  // Bounds below 1 are raised to 1, so 0 and -5 both bind 1.
  s.Bind(1, int64_t{highest_id < 1 ? 1 : highest_id});
  return Retry([&] {
    const int rc = sqlite3_step(s.get());
    sqlite3_reset(s.get());
    return rc == SQLITE_DONE;
  });
}

}  // namespace kelva::bus
