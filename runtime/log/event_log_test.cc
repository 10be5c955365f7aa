#include "runtime/log/event_log.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <filesystem>
#include <string>

#include "runtime/core/json_writer.h"
#include "runtime/log/test_db.h"
#include "runtime/strings/strings.h"

namespace kelva::log {
namespace {

using testing::ExecSql;
using testing::QueryInt;
using testing::QueryText;

constexpr int64_t kStartWallMs = 1'780'000'000'000;  // a Friday in 2026

class EventLogTest : public ::testing::Test {
 protected:
  EventLogTest() : clock_(kStartWallMs, 5'000'000), log_(dir_.File("log.db"), clock_, 1780000000) {}

  void Warn(const char* code) {
    log_.Record({.severity = kWarning, .category = "system", .code = code});
  }
  void Info(const char* code) {
    log_.Record({.severity = kInfo, .category = "system", .code = code});
  }
  int64_t Count(const std::string& where) {
    return QueryInt(dir_.File("log.db"), "SELECT COUNT(*) FROM AuditEvent WHERE " + where);
  }
  nlohmann::json Details(const char* code) {
    return nlohmann::json::parse(QueryText(
        dir_.File("log.db"),
        std::string("SELECT Details FROM AuditEvent WHERE Code = '") + code + "' ORDER BY Id DESC"));
  }

  testing::TempDir dir_;
  core::FakeClock clock_;
  EventLog log_;
};

TEST_F(EventLogTest, FlushCreatesTablesAndBindsEveryColumn) {
  log_.set_tick(7);
  log_.RecordWithValue({.severity = kInfo,
                        .category = "valve",
                        .code = "VALVE_OPEN_CMD",
                        .subject_type = "cp",
                        .subject_id = 12,
                        .subject_name = "Rack 3 \"left\"",
                        .block = 2,
                        .output = "3.7",
                        .reason = "SCHEDULE",
                        .details = core::JsonObject().Str("valve", "immersion").Finish()},
                       1.0);
  Info("SCAN_RESULT");
  log_.RecordValveRow({.name = "Rack 3", .type = 1, .block = 2, .open = 1, .post_laf_busy = 1});
  log_.Flush();

  EXPECT_TRUE(log_.ring().empty());
  const std::string db = dir_.File("log.db");
  EXPECT_EQ(QueryText(db, "SELECT quote(Utc)||','||Ms||','||MonoMs||','||RunId||','||Tick||','||"
                          "Severity||','||Category||','||Code||','||SubjectType||','||SubjectId||"
                          "','||SubjectName||','||Block||','||Output||','||Value||','||Reason||"
                          "','||Details FROM AuditEvent WHERE Id = 1"),
            "1780000000,0,5000000,1780000000,7,1,valve,VALVE_OPEN_CMD,cp,12,Rack 3 \"left\",2,"
            "3.7,1.0,SCHEDULE,{\"valve\":\"immersion\"}");
  // Empty texts, id 0, no block and no value are stored as NULL; subject "sys".
  EXPECT_EQ(QueryInt(db, "SELECT COUNT(*) FROM AuditEvent WHERE Code = 'SCAN_RESULT' AND "
                         "SubjectType = 'sys' AND SubjectId IS NULL AND SubjectName IS NULL AND "
                         "Block IS NULL AND Output IS NULL AND Value IS NULL AND Reason IS NULL "
                         "AND Details IS NULL"),
            1);
  EXPECT_EQ(QueryText(db, "SELECT Name||','||Type||','||Block||','||Value||','||PostLAFBusy||','||"
                          "FastDrainageBusy FROM ControlPointLogging"),
            "Rack 3,1,2,1,1,0");
  EXPECT_EQ(QueryText(db, "SELECT Timestamp FROM ControlPointLogging"),
            LocalDateTime(kStartWallMs / 1000));
  EXPECT_EQ(QueryText(db, "PRAGMA journal_mode"), "delete");
}

TEST(LocalDateTime, PrintsLikeSqliteDatetime) {
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(LocalDateTime(1780000000), "2026-05-28 20:26:40");
  EXPECT_EQ(LocalDateTime(2214129600), "2040-02-29 12:00:00");  // past 2038
}

// A page (another connection) holds log.db for ten seconds: every flush of
// those cycles fails quickly, nothing is lost, and the first flush after the
// lock writes everything and reports the outage.
TEST_F(EventLogTest, LockedLogDbLosesNoRowAndReportsRecovery) {
  Info("FIRST");
  log_.Flush();
  ASSERT_TRUE(log_.ring().empty());

  sqlite3* page = nullptr;
  ASSERT_EQ(sqlite3_open(dir_.File("log.db").c_str(), &page), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(page, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  const int64_t start_ms = clock_.MonoMs();
  for (int cycle = 0; cycle < 10; ++cycle) {
    log_.set_tick(cycle + 1);
    Warn("DURING_LOCK");
    log_.RecordValveRow({.name = "cp", .block = 1, .open = cycle % 2});
    log_.Flush();  // its waits for the lock take time on the clock
    EXPECT_EQ(log_.ring().size(), size_t(2 * (cycle + 1)));
    clock_.Advance(start_ms + (cycle + 1) * 1000 - clock_.MonoMs());  // the next cycle's second
  }
  EXPECT_TRUE(log_.outage_open());
  sqlite3_exec(page, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(page);

  log_.Flush();  // writes the 20 rows, queues LOG_WRITE_RECOVERED
  log_.Flush();
  EXPECT_TRUE(log_.ring().empty());
  EXPECT_EQ(Count("Code = 'DURING_LOCK'"), 10);
  EXPECT_EQ(QueryInt(dir_.File("log.db"), "SELECT COUNT(*) FROM ControlPointLogging"), 10);
  const auto d = Details("LOG_WRITE_RECOVERED");
  EXPECT_NEAR(d["down_s"].get<int>(), 10, 1);  // the first failure is noted after its own waits
  EXPECT_EQ(d["rows"], 20);
  EXPECT_EQ(Count("Code = 'LOG_WRITE_RECOVERED' AND Severity = 3"), 1);
}

// 2100 rows queued while log.db cannot be opened, 100 of them info events:
// the 52 rows dropped are info events, and AUDIT_DROPPED follows once the
// queue is short again.
TEST_F(EventLogTest, OverflowDropsInfoEventsFirstAndReportsDrop) {
  EventLog blocked(dir_.File("missing/log.db"), clock_, 1);
  for (int i = 0; i < 2100; ++i) {
    if (i % 21 == 0 && i / 21 < 100) {
      blocked.Record({.severity = kInfo, .category = "light", .code = "LIGHT_ON"});
    } else {
      blocked.Record({.severity = kWarning, .category = "system", .code = "KEEP"});
    }
    if (i % 100 == 0) blocked.Flush();
  }
  EXPECT_EQ(blocked.ring().dropped(), 52u);
  size_t kept_info = 0;
  for (size_t i = 0; i < blocked.ring().size(); ++i) kept_info += blocked.ring().at(i).severity == 1;
  EXPECT_EQ(kept_info, 48u);

  // The same queue, now with a reachable file: move the rows over.
  std::filesystem::create_directory(dir_.File("missing"));
  blocked.Flush();
  EXPECT_EQ(blocked.ring().size(), 2u);  // LOG_WRITE_RECOVERED, AUDIT_DROPPED
  blocked.Flush();
  const std::string db = dir_.File("missing/log.db");
  EXPECT_EQ(QueryInt(db, "SELECT COUNT(*) FROM AuditEvent WHERE Code = 'KEEP'"), 2000);
  EXPECT_EQ(QueryInt(db, "SELECT COUNT(*) FROM AuditEvent WHERE Code = 'LIGHT_ON'"), 48);
  EXPECT_EQ(QueryText(db, "SELECT Details FROM AuditEvent WHERE Code = 'AUDIT_DROPPED'"),
            R"({"dropped":52,"total":52})");
}

TEST_F(EventLogTest, ValveRowsAreWrittenWhenTheEventTableCannotBeCreated) {
  // A view in the event table's place: its creation and insert both fail.
  ExecSql(dir_.File("log.db"), "CREATE VIEW AuditEvent AS SELECT 1 AS Id");
  Info("QUEUED");
  log_.RecordValveRow({.name = "cp", .block = 1, .open = 1});
  log_.Flush();
  EXPECT_FALSE(log_.event_table_ready());
  EXPECT_EQ(QueryInt(dir_.File("log.db"), "SELECT COUNT(*) FROM ControlPointLogging"), 1);
  ASSERT_EQ(log_.ring().size(), 1u);
  EXPECT_STREQ(log_.ring().at(0).code, "QUEUED");

  // Once the table can be made, the kept event follows.
  ExecSql(dir_.File("log.db"), "DROP VIEW AuditEvent");
  log_.Flush();
  EXPECT_EQ(Count("Code = 'QUEUED'"), 1);
}

TEST_F(EventLogTest, TablesDroppedMidRunAreCreatedAgain) {
  Info("ONE");
  log_.Flush();
  ExecSql(dir_.File("log.db"), "DROP TABLE AuditEvent; DROP TABLE ControlPointLogging");
  Info("TWO");
  log_.RecordValveRow({.name = "cp", .block = 1});
  log_.Flush();
  EXPECT_TRUE(log_.ring().empty());
  EXPECT_FALSE(log_.outage_open());
  EXPECT_EQ(Count("Code = 'TWO'"), 1);
  EXPECT_EQ(QueryInt(dir_.File("log.db"), "SELECT COUNT(*) FROM ControlPointLogging"), 1);
}

TEST_F(EventLogTest, WriteDirectCreatesTheFileAndStoresOneRow) {
  log_.set_tick(3);
  ASSERT_TRUE(log_.WriteDirect({.severity = kCritical,
                                .category = "system",
                                .code = "SCAN_FAILED",
                                .details = core::JsonObject().Int("exit", -1).Finish()}));
  EXPECT_TRUE(log_.ring().empty());
  EXPECT_EQ(Count("Code = 'SCAN_FAILED' AND Severity = 5 AND Tick = 3 AND SubjectType = 'sys'"), 1);
  EXPECT_EQ(Details("SCAN_FAILED")["exit"], -1);
  // A file the runtime creates has small pages: fewer bytes per touched page.
  EXPECT_EQ(QueryInt(dir_.File("log.db"), "PRAGMA page_size"), 512);
  EXPECT_EQ(QueryText(dir_.File("log.db"), "PRAGMA journal_mode"), "delete");

  EventLog nowhere(dir_.File("no/such/dir/log.db"), clock_, 1);
  EXPECT_FALSE(nowhere.WriteDirect({.severity = kCritical, .category = "system", .code = "X"}));
}

TEST_F(EventLogTest, PruningDeletesInBatchesOncePerHour) {
  Info("CREATE");
  log_.Flush();
  const int64_t now_s = kStartWallMs / 1000;
  // 1200 events older than 14 days, 10 younger ones.
  std::string sql = "BEGIN;";
  for (int i = 0; i < 1210; ++i) {
    const int64_t utc = i < 1200 ? now_s - 15 * 86400 : now_s - 13 * 86400;
    sql += "INSERT INTO AuditEvent (Utc, Ms, MonoMs, RunId, Tick, Severity, Category, Code, "
           "SubjectType) VALUES (" + std::to_string(utc) + ",0,0,1,0,1,'system','OLD','sys');";
  }
  ExecSql(dir_.File("log.db"), sql + "COMMIT;");

  log_.PruneEvents(14);
  EXPECT_EQ(Count("Code = 'OLD'"), 710);
  log_.PruneEvents(14);
  log_.PruneEvents(14);  // deletes the last 200: the pass ends
  EXPECT_EQ(Count("Code = 'OLD'"), 10);
  log_.Flush();
  EXPECT_EQ(Details("AUDIT_PRUNED")["rows"], 1200);
  EXPECT_EQ(Count("Code = 'AUDIT_PRUNED' AND Severity = 0 AND Reason = 'RETENTION'"), 1);

  // Within the hour no new pass starts, even with a shorter retention.
  clock_.Advance(3'599'000);
  log_.PruneEvents(10);
  EXPECT_EQ(Count("Code = 'OLD'"), 10);
  clock_.Advance(1000);
  log_.PruneEvents(10);
  EXPECT_EQ(Count("Code = 'OLD'"), 0);
}

// The prune delete reads ranges, the Id order and the Utc index, never the
// whole table: a pass's last delete finds fewer than its 500 rows and must
// not scan 250,000 of them while it holds the write lock.
TEST_F(EventLogTest, PruneDeleteReadsRangesAndTakesOldRowsAndRowsBeyondTheBound) {
  Info("CREATE");
  log_.Flush();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(dir_.File("log.db").c_str(), &db), SQLITE_OK);
  const std::string prune = strings::Text(strings::kSqlPruneEvents);
  sqlite3_stmt* plan = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, ("EXPLAIN QUERY PLAN " + prune).c_str(), -1, &plan, nullptr), SQLITE_OK);
  std::string steps;
  while (sqlite3_step(plan) == SQLITE_ROW) {
    steps += reinterpret_cast<const char*>(sqlite3_column_text(plan, 3));
    steps += "; ";
  }
  sqlite3_finalize(plan);
  EXPECT_EQ(steps.find("SCAN AuditEvent"), std::string::npos) << steps;
  EXPECT_NE(steps.find("USING COVERING INDEX AuditEventUtc"), std::string::npos) << steps;

  // The statement with a bound of 100 rows: Ids 2..151 young except 140..145,
  // stamped old by a clock that was wrong when they were written.
  const int64_t now_s = kStartWallMs / 1000;
  std::string sql = "BEGIN; DELETE FROM AuditEvent;";
  for (int id = 2; id <= 151; ++id) {
    const int64_t utc = id >= 140 && id <= 145 ? now_s - 20 * 86400 : now_s - 60;
    sql += "INSERT INTO AuditEvent (Id, Utc, Ms, MonoMs, RunId, Tick, Severity, Category, Code, "
           "SubjectType) VALUES (" + std::to_string(id) + "," + std::to_string(utc) +
           ",0,0,1,0,1,'system','E','sys');";
  }
  ExecSql(dir_.File("log.db"), sql + "COMMIT;");
  const struct {
    int limit;
    const char* kept;  // Ids left: first, last, count
  } cases[] = {
      {20, "22 151 130"},   // the 20 oldest of the 50 beyond the bound
      {500, "52 151 94"},   // the rest beyond the bound and the six old ones
      {500, "52 151 94"},   // nothing left to delete
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    sqlite3_stmt* del = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, prune.c_str(), -1, &del, nullptr), SQLITE_OK);
    sqlite3_bind_int64(del, 1, now_s - 14 * 86400);
    sqlite3_bind_int64(del, 2, c.limit);
    sqlite3_bind_int64(del, 3, 100);
    EXPECT_EQ(sqlite3_step(del), SQLITE_DONE);
    sqlite3_finalize(del);
    EXPECT_EQ(QueryText(dir_.File("log.db"),
                        "SELECT MIN(Id) || ' ' || MAX(Id) || ' ' || COUNT(*) FROM AuditEvent"),
              c.kept);
  }
  sqlite3_close(db);
}

TEST_F(EventLogTest, ValveLogPruneKeepsThreeDays) {
  log_.RecordValveRow({.name = "cp", .block = 1});
  log_.Flush();
  const int64_t now_s = kStartWallMs / 1000;
  ExecSql(dir_.File("log.db"),
          "INSERT INTO ControlPointLogging (Timestamp, Name, Type, Block, Value, PostLAFBusy, "
          "FastDrainageBusy) VALUES ('" + LocalDateTime(now_s - 3 * 86400 - 60) + "','old',0,1,0,0,0),"
          "('" + LocalDateTime(now_s - 3 * 86400 + 60) + "','young',0,1,0,0,0)");
  ASSERT_TRUE(EventLog::PruneValveLog(dir_.File("log.db"), clock_));
  EXPECT_EQ(QueryText(dir_.File("log.db"),
                      "SELECT group_concat(Name) FROM (SELECT Name FROM ControlPointLogging ORDER BY Id)"),
            "cp,young");
}

}  // namespace
}  // namespace kelva::log
