/*
 * Tests ParseSetting and the four reporters against a real EventLog in a temporary directory, and
 * reads what they recorded back from its ring. Codes lists each recorded code oldest first, so one
 * assertion checks the whole sequence. The settings tests build test.db with ExecSql and move the
 * fake clock across the hourly interval. The other tests drive each detector through a sequence of
 * inputs and check which events appear.
 */
#include "runtime/log/reports.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/log/test_db.h"

namespace kelva::log {
namespace {

using testing::ExecSql;

std::vector<std::string> Codes(const EventLog& log) {
  std::vector<std::string> out;
  for (size_t i = 0; i < log.ring().size(); ++i) out.emplace_back(log.ring().at(i).code);
  return out;
}

TEST(ParseSetting, OutOfRangeOrMalformedGivesTheDefault) {
  const struct {
    const char* text;
    int want;
  } cases[] = {{"20", 20}, {"10", 10}, {"30", 30}, {" 12 ", 12}, {"5", 14},  {"9", 14},
               {"31", 14}, {"", 14},   {"abc", 14}, {"15x", 14}, {"1e1", 14}, {nullptr, 14},
               {"99999999999999999999", 14}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "NULL");
    EXPECT_EQ(ParseSetting(c.text, 10, 30, 14), c.want);
  }
}

class ReportsTest : public ::testing::Test {
 protected:
  ReportsTest() : clock_(1'780'000'000'000, 1'000'000), log_(dir_.File("log.db"), clock_, 1) {}
  testing::TempDir dir_;
  core::FakeClock clock_;
  // Members are initialised in declaration order, so dir_ and clock_ exist before log_ is built
  // from them.
  EventLog log_;
};

TEST_F(ReportsTest, SettingsReloadCreatesTableDefaultsAndReportsChanges) {
  const std::string path = dir_.File("test.db");
  // The file gets a table so it exists, but it has no RuntimeSetting table for MaybeReload to
  // read.
  ExecSql(path, "CREATE TABLE GlobalParameters (Id INTEGER PRIMARY KEY)");  // no RuntimeSetting
  SettingsReloader reloader(log_, clock_);
  {
    auto db = db::Db::Open(path, db::OpenMode::kExisting, clock_);
    ASSERT_TRUE(db);
    // The connection goes out of scope at the brace, before ExecSql writes to the same file.
    ASSERT_TRUE(reloader.MaybeReload(db.get()));
  }
  EXPECT_EQ(reloader.settings(), RuntimeSettings{});
  EXPECT_TRUE(log_.ring().empty());  // the first reload reports nothing

  ExecSql(path, "INSERT INTO RuntimeSetting VALUES ('audit.retention_days', '5'), "
                "('kbus.status_interval_s', '60')");
  auto db = db::Db::Open(path, db::OpenMode::kExisting, clock_);
  // This is one millisecond short of kIntervalMs since the first reload, so nothing is read yet.
  clock_.Advance(3'599'999);
  EXPECT_FALSE(reloader.MaybeReload(db.get()));
  clock_.Advance(1);
  EXPECT_TRUE(reloader.MaybeReload(db.get()));
  EXPECT_EQ(reloader.settings().retention_days, 14);  // 5 is out of range
  EXPECT_EQ(reloader.settings().status_interval_s, 60);
  ASSERT_EQ(Codes(log_), std::vector<std::string>{"AUDIT_SETTINGS_CHANGED"});
  // The details carry the values now in use: 14, because '5' fell back, and the 60 that was read.
  EXPECT_STREQ(log_.ring().at(0).details, R"({"retention_days":14,"status_interval_s":60})");

  // Without a test.db connection there is no reload, and it is tried again.
  clock_.Advance(3'600'000);
  // A null connection leaves last_ms_ unchanged, so the very next call reloads without waiting
  // another hour.
  EXPECT_FALSE(reloader.MaybeReload(nullptr));
  EXPECT_TRUE(reloader.MaybeReload(db.get()));
}

// One failing read must not turn 30 days of retention into 14 (the prune
// would then delete 16 days of events for good) nor report a change.
TEST_F(ReportsTest, SettingsReadFailureKeepsTheValuesLastRead) {
  const std::string path = dir_.File("test.db");
  ExecSql(path, "CREATE TABLE RuntimeSetting (Key TEXT PRIMARY KEY, Value TEXT);"
                "INSERT INTO RuntimeSetting VALUES ('audit.retention_days', '30'),"
                " ('kbus.status_interval_s', '60')");
  SettingsReloader reloader(log_, clock_);
  EXPECT_FALSE(reloader.loaded());
  auto db = db::Db::Open(path, db::OpenMode::kExisting, clock_);
  ASSERT_TRUE(reloader.MaybeReload(db.get()));
  EXPECT_TRUE(reloader.loaded());
  const RuntimeSettings read = reloader.settings();
  EXPECT_EQ(read.retention_days, 30);

  ExecSql(path, "ALTER TABLE RuntimeSetting RENAME COLUMN Value TO Hidden");  // the query fails
  db = db::Db::Open(path, db::OpenMode::kExisting, clock_);
  clock_.Advance(3'600'000);
  EXPECT_FALSE(reloader.MaybeReload(db.get()));
  EXPECT_EQ(reloader.settings(), read);
  ExecSql(path, "ALTER TABLE RuntimeSetting RENAME COLUMN Hidden TO Value");
  db = db::Db::Open(path, db::OpenMode::kExisting, clock_);
  clock_.Advance(1000);
  // The failed reload did not record its time, so only 1000 ms later the read is retried and
  // succeeds.
  EXPECT_TRUE(reloader.MaybeReload(db.get()));  // tried again at the next cycle
  EXPECT_EQ(reloader.settings(), read);
  EXPECT_TRUE(log_.ring().empty());  // no AUDIT_SETTINGS_CHANGED

  // A missing row still means the default.
  ExecSql(path, "DELETE FROM RuntimeSetting WHERE Key = 'audit.retention_days'");
  clock_.Advance(3'600'000);
  EXPECT_TRUE(reloader.MaybeReload(db.get()));
  // Unlike a failed query, a missing row falls back to the default, replacing the 30 read before.
  EXPECT_EQ(reloader.settings().retention_days, 14);
}

TEST_F(ReportsTest, ClockStepsBeyondFiveSecondsAreReported) {
  ClockStepDetector detector(log_, clock_);
  const struct {
    int64_t step_ms;
    const char* reason;  // nullptr: nothing recorded
    const char* details;
  } cases[] = {{6000, "FORWARD", R"({"step_s":6})"},
               {4000, nullptr, nullptr},
               {-4999, nullptr, nullptr},
               {-3'600'000, "BACK", R"({"step_s":-3600})"}};
  // The first Check only stores the offset and can record nothing.
  detector.Check();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step_ms);
    // Emptying the ring first means each case sees only its own event.
    log_.ring().PopFront(log_.ring().size());
    clock_.Advance(1000);
    // Advance leaves wall minus monotonic unchanged, so the offset moves by step_ms alone; 4000
    // and -4999 therefore stay within the 5000 ms threshold.
    clock_.StepWall(c.step_ms);
    detector.Check();
    if (c.reason == nullptr) {
      EXPECT_TRUE(log_.ring().empty());
      continue;
    }
    ASSERT_EQ(Codes(log_), std::vector<std::string>{"CLOCK_STEPPED"});
    EXPECT_STREQ(log_.ring().at(0).reason, c.reason);
    EXPECT_STREQ(log_.ring().at(0).details, c.details);
    // Severity 3 is the warning level that Check records.
    EXPECT_EQ(log_.ring().at(0).severity, 3u);
  }
}

TEST_F(ReportsTest, ConfigReadStatusIsReportedOnChangeOnly) {
  ConfigReadReporter reporter(log_);
  // In order, the globals are post_laf_start 10, post_laf_duration 20, post_laf_pressure 1.5 and
  // max valves 2, as the details checked below show.
  ConfigReadResults ok{true, true, true, true, true, {10, 20, 1.5, 2}};
  reporter.Report(ok);
  EXPECT_TRUE(log_.ring().empty());

  ConfigReadResults closed;  // test.db not opened: everything failed
  reporter.Report(closed);
  // A repeated mask records nothing, so only one failure event comes from these two reports.
  reporter.Report(closed);
  ConfigReadResults join_failed = ok;
  join_failed.control_points_ok = false;
  // The mask changes from all bits to the control-points bit alone, so a second CONFIG_READ_FAILED
  // is recorded with QUERY_FAILED, since the database opened.
  reporter.Report(join_failed);
  ok.globals.max_simultaneous_valves = 3;
  // All bits clear gives CONFIG_READ_RECOVERED. The failed reports never replaced last_globals_,
  // so max valves going from 2 to 3 is compared with the first good read and reported.
  reporter.Report(ok);
  ASSERT_EQ(Codes(log_), (std::vector<std::string>{"CONFIG_READ_FAILED", "CONFIG_READ_FAILED",
                                                   "CONFIG_READ_RECOVERED",
                                                   "GLOBAL_PARAMETERS_CHANGED"}));
  EXPECT_STREQ(log_.ring().at(0).reason, "DB_UNAVAILABLE");
  EXPECT_STREQ(log_.ring().at(1).reason, "QUERY_FAILED");
  EXPECT_STREQ(log_.ring().at(1).details,
               R"({"global_parameters":true,"light_points":true,"control_points":false,)"
               R"("pressure_controller":true})");
  EXPECT_STREQ(log_.ring().at(2).reason, "READ_OK");
  EXPECT_STREQ(log_.ring().at(3).details,
               R"({"post_laf_start":10,"post_laf_duration":20,"post_laf_pressure":1.5,"max_valves":3})");
}

TEST_F(ReportsTest, PendingWritesReportedWhenListFillsAndEmpties) {
  PendingWritesReporter reporter(log_);
  // The sequence 0, 2, 3, 0, 0 records only at 2 (non-empty) and at the first 0 (empty again).
  for (size_t n : {0, 2, 3, 0, 0}) reporter.Report(n);
  ASSERT_EQ(Codes(log_), (std::vector<std::string>{"TESTDB_WRITE_PENDING", "TESTDB_WRITES_DONE"}));
  EXPECT_STREQ(log_.ring().at(0).details, R"({"count":2})");
}

}  // namespace
}  // namespace kelva::log
