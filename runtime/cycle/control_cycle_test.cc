// Control cycles against the stand-in bus and real test.db / log.db files,
// with a fake clock: test.db drives the stand-in's output image.
#include "runtime/cycle/control_cycle.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <time.h>

#include <fstream>
#include <iterator>
#include <string>

#include "runtime/bus/scan.h"
#include "runtime/log/test_db.h"
#include "runtime/platform/standin.h"

namespace kelva::cycle {
namespace {

using testing::ExecSql;
using testing::QueryInt;
using testing::QueryText;

class ControlCycleTest : public ::testing::Test {
 protected:
  ControlCycleTest()
      : clock_(1'780'000'000'000, 1'000'000),
        log_(dir_.File("log.db"), clock_, 1780000000),
        standin_({dir_.path(), dir_.File("dal.lock")}) {
    testing::CreateFromSchema(test_db(), "schema/test.sql");
    std::ofstream(dir_.File("kbus.conf")) << "terminal 0x8800 0 0 0 8 8\n"
                                             "terminal 559 0 8 0 32 2\n"
                                             "terminal 466 0 0 32 0 2\n";
    bus::SqliteAddressSink sink(test_db(), clock_);
    EXPECT_EQ(bus::Scan(standin_.dal(), standin_.kbus_info(), sink, &lists_), bus::kScanOk);
    standin_.dal().Init();
    device_ = bus::FindBusDevice(standin_.dal());
    EXPECT_EQ(standin_.dal().OpenDevice(device_), 0);
    // Control point 2: immersion on DO 1.1 (Id 2), ventilation on DO 1.2
    // (Id 3); pressure controller on the first 750-559 channel, 0..4 bar.
    ExecSql(test_db(),
            "INSERT INTO RunCondition (Id, Name, ImmersionFrequency, ImmersionDuration,"
            " ImmersionPressure, PostLAFImmersionActive) VALUES (2, 'rc', 10, 60, 2.0, 1);"
            "INSERT INTO ControlPoint (Id, Active, Name, DOAddressImmersionId,"
            " DOAddressVentilationId, RunCondition1Id) VALUES (2, 1, 'Rack A', 2, 3, 2);"
            "INSERT INTO PressureController (Id, Name, AOAddressId, MinValue, MaxValue)"
            " VALUES (2, 'pump', 2, 0, 4);"
            "UPDATE GlobalParameters SET PostLAFImmersionStart = 2, PostLAFImmersionDuration = 10,"
            " PostLAFImmersionPressure = 3.0, MaximumSimultaneousValves = 1;");
    cycle_ = std::make_unique<ControlCycle>(CycleDeps{standin_.dal(), standin_.kbus_info(),
                                                      standin_.retain(), device_, lists_, clock_,
                                                      log_, test_db()});
  }
  void Restart() {
    cycle_ = std::make_unique<ControlCycle>(CycleDeps{standin_.dal(), standin_.kbus_info(),
                                                      standin_.retain(), device_, lists_, clock_,
                                                      log_, test_db()});
  }
  // Rows of AuditEvent as "CODE REASON OUTPUT" for `where`, oldest first.
  std::string Events(const std::string& where) {
    return QueryText(log_db(), "SELECT group_concat(Code || ' ' || IFNULL(Reason, '') || ' ' || "
                               "IFNULL(Output, ''), '; ') FROM (SELECT * FROM AuditEvent WHERE " +
                                   where + " ORDER BY Id)");
  }
  std::string test_db() const { return dir_.File("test.db"); }
  std::string log_db() const { return dir_.File("log.db"); }
  void Cycles(int n) {
    for (int i = 0; i < n; ++i) {
      cycle_->Run();
      clock_.Advance(1000);
    }
  }
  std::string Output() {
    std::ifstream in(dir_.File("output.img"), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  bool ImmersionOutputOn() { return Output().at(0) & 0x01; }
  // Light condition `id` with window 1 from now for five minutes.
  void WindowFromNow(int id) {
    const time_t now = static_cast<time_t>(clock_.WallMs() / 1000);
    tm local{};
    localtime_r(&now, &local);
    const int minute = local.tm_hour * 60 + local.tm_min;
    ASSERT_LT(minute, 24 * 60 - 5) << "the window must not cross midnight";
    ExecSql(test_db(), "INSERT INTO LightCondition (Id, Name, Active1, OnHour1, OnMinute1, OffHour1,"
                       " OffMinute1) VALUES (" + std::to_string(id) + ", 'day', 1, " +
                           std::to_string(minute / 60) + ", " + std::to_string(minute % 60) + ", " +
                           std::to_string((minute + 5) / 60) + ", " + std::to_string((minute + 5) % 60) +
                           ")");
  }
  int PressureRaw() {
    const std::string out = Output();
    return static_cast<uint8_t>(out.at(1)) | (static_cast<uint8_t>(out.at(2)) << 8);
  }

  testing::TempDir dir_;
  core::FakeClock clock_;
  log::EventLog log_;
  platform::Standin standin_;
  bus::AddressLists lists_;
  int device_ = -1;
  std::unique_ptr<ControlCycle> cycle_;
};

TEST_F(ControlCycleTest, PostLafImmersionDrivesTheValveAndThePressure) {
  Cycles(2);
  EXPECT_FALSE(ImmersionOutputOn());
  EXPECT_EQ(QueryInt(log_db(), "SELECT COUNT(*) FROM ControlPointLogging WHERE Value = 0"), 2);
  Cycles(1);  // second 3 of the block: post-LAF start + 1
  EXPECT_TRUE(ImmersionOutputOn());
  EXPECT_EQ(PressureRaw(), 24575);  // 3.0 of 0..4 bar
  Cycles(9);
  EXPECT_TRUE(ImmersionOutputOn());
  Cycles(1);
  EXPECT_FALSE(ImmersionOutputOn());
  EXPECT_EQ(PressureRaw(), 24575);  // no valve open: the setpoint holds
  Cycles(1);
  EXPECT_EQ(QueryInt(log_db(), "SELECT COUNT(*) FROM ControlPointLogging WHERE Value = 1 AND "
                               "PostLAFBusy = 1 AND Type = 0 AND Block = 1"),
            1);
}

TEST_F(ControlCycleTest, ManualImmersionRunsTwoMinutesThenSwitchesItselfOff) {
  ExecSql(test_db(), "UPDATE RunCondition SET PostLAFImmersionActive = 0;"
                     "UPDATE ControlPoint SET ManualImmersion = 1 WHERE Id = 2");
  Cycles(1);
  EXPECT_TRUE(ImmersionOutputOn());
  Cycles(119);
  EXPECT_TRUE(ImmersionOutputOn());
  EXPECT_EQ(QueryInt(test_db(), "SELECT ManualImmersion FROM ControlPoint WHERE Id = 2"), 1);
  Cycles(1);  // finds 120 manual seconds
  EXPECT_FALSE(ImmersionOutputOn());
  EXPECT_EQ(QueryInt(test_db(), "SELECT ManualImmersion FROM ControlPoint WHERE Id = 2"), 0);
  Cycles(1);
  EXPECT_EQ(QueryInt(log_db(), "SELECT COUNT(*) FROM AuditEvent WHERE Code = 'MANUAL_AUTO_OFF' "
                               "AND SubjectId = 2 AND json_extract(Details, '$.after_s') = 120"),
            1);
  EXPECT_TRUE(cycle_->pending().entries().empty());
}

TEST_F(ControlCycleTest, UnreadableConfigurationKeepsTheValveRunning) {
  Cycles(3);
  ASSERT_TRUE(ImmersionOutputOn());
  ExecSql(test_db(), "ALTER TABLE ControlPoint RENAME TO Hidden");
  Cycles(2);
  EXPECT_TRUE(ImmersionOutputOn());  // the previous configuration and state stay
  EXPECT_EQ(QueryInt(log_db(), "SELECT COUNT(*) FROM AuditEvent WHERE Code = 'CONFIG_READ_FAILED' "
                               "AND Reason = 'QUERY_FAILED'"),
            1);
  ExecSql(test_db(), "ALTER TABLE Hidden RENAME TO ControlPoint");
  Cycles(2);
  EXPECT_EQ(QueryInt(log_db(), "SELECT COUNT(*) FROM AuditEvent WHERE Code = 'CONFIG_READ_RECOVERED'"),
            1);
}

TEST_F(ControlCycleTest, ManualImmersionGivesItsCommandAndTheOutputOutcome) {
  ExecSql(test_db(), "UPDATE RunCondition SET PostLAFImmersionActive = 0");
  Cycles(1);
  ExecSql(test_db(), "UPDATE ControlPoint SET ManualImmersion = 1 WHERE Id = 2");
  Cycles(2);
  EXPECT_EQ(Events("Category IN ('manual', 'output')"),
            "MANUAL_ON USER 1.1; OUTPUT_APPLIED WRITTEN 1.1");
  EXPECT_EQ(QueryInt(log_db(), "SELECT COUNT(*) FROM AuditEvent a JOIN AuditEvent m ON "
                               "m.Code = 'MANUAL_ON' AND m.Tick = a.Tick AND m.SubjectId = 2 AND "
                               "m.SubjectType = 'cp' AND json_extract(m.Details, '$.valve') = "
                               "'immersion' WHERE a.Code = 'OUTPUT_APPLIED' AND a.Value = 1 AND "
                               "a.SubjectType = 'do' AND "
                               "json_extract(a.Details, '$.owner') = 'Rack A immersion'"),
            1);
}

TEST_F(ControlCycleTest, PostLafImmersionIsReportedWithItsReasonsAndTheSetpoint) {
  Cycles(14);
  EXPECT_EQ(Events("Category IN ('valve', 'postlaf', 'pressure')"),
            "PRESSURE_SETPOINT HOLD ; VALVE_OPEN_CMD POST_LAF 1.1; POSTLAF_START POST_LAF ; "
            "PRESSURE_SETPOINT POST_LAF ; VALVE_CLOSE_CMD POST_LAF_END 1.1; POSTLAF_END  ");
  EXPECT_EQ(QueryInt(log_db(), "SELECT COUNT(*) FROM AuditEvent WHERE Code = 'PRESSURE_SETPOINT' "
                               "AND Reason = 'POST_LAF' AND Value = 3.0 AND SubjectId = 2"),
            1);
  EXPECT_EQ(Events("Code = 'OUTPUT_APPLIED'"), "OUTPUT_APPLIED WRITTEN 1.1; OUTPUT_APPLIED WRITTEN 1.1");
}

TEST_F(ControlCycleTest, RestartContinuesFromRetainAndReportsTheRestoredState) {
  Cycles(3);  // the post-LAF immersion is open
  ASSERT_TRUE(ImmersionOutputOn());
  Restart();
  Cycles(2);
  EXPECT_TRUE(ImmersionOutputOn());
  EXPECT_EQ(QueryInt(log_db(), "SELECT COUNT(*) FROM AuditEvent WHERE Code = 'CP_STATE_RESTORED' "
                               "AND Reason = 'RETAIN' AND Block = 1 AND SubjectName = 'Rack A' AND "
                               "json_extract(Details, '$.immersion') = 1"),
            1);
  // The second run's first write reports the output that is on, not the ones off.
  EXPECT_EQ(Events("Code = 'OUTPUT_APPLIED' AND Reason = 'START'"), "OUTPUT_APPLIED START 1.1");
}

TEST_F(ControlCycleTest, CommandsTheOutputsDoNotFollow) {
  // Rack B shares Rack A's immersion output, Rack C's is not on the bus.
  // Rack A comes first in priority order (shorter interval) and owns it.
  ExecSql(test_db(),
          "UPDATE RunCondition SET PostLAFImmersionActive = 0;"
          "INSERT INTO RunCondition (Id, Name, ImmersionFrequency, ImmersionDuration)"
          " VALUES (3, 'slow', 20, 60);"
          "INSERT INTO DOAddress (Id, Name, Type, ModuleNo, ChannelNo) VALUES (20, 'DO8 9.1', 'DO8', 9, 1);"
          "INSERT INTO ControlPoint (Id, Active, Name, DOAddressImmersionId, DOAddressVentilationId,"
          " RunCondition1Id) VALUES (3, 1, 'Rack B', 2, 4, 3), (4, 1, 'Rack C', 20, 5, 3);");
  Cycles(1);
  ExecSql(test_db(), "UPDATE ControlPoint SET ManualImmersion = 1 WHERE Id IN (3, 4)");
  Cycles(2);
  EXPECT_FALSE(ImmersionOutputOn());
  EXPECT_EQ(Events("Code = 'OUTPUT_NOT_APPLIED'"),
            "OUTPUT_NOT_APPLIED SHARED_OUTPUT 1.1; OUTPUT_NOT_APPLIED NO_OUTPUT 9.1");
  EXPECT_EQ(QueryText(log_db(), "SELECT Severity || ' ' || json_extract(Details, '$.owner') FROM "
                                "AuditEvent WHERE Reason = 'SHARED_OUTPUT'"),
            "3 Rack A immersion");
  EXPECT_EQ(QueryInt(log_db(), "SELECT Severity FROM AuditEvent WHERE Reason = 'NO_OUTPUT'"), 4);
}

TEST_F(ControlCycleTest, LightWindowSwitchesTheLightOnAndItsEndOff) {
  WindowFromNow(2);
  ExecSql(test_db(), "INSERT INTO LightPoint (Id, Active, Name, LightConditionId, DOAddressId)"
                     " VALUES (2, 1, 'Lamp 1', 2, 4);");
  Cycles(9);  // lights come on one output per second: within eight seconds
  ExecSql(test_db(), "UPDATE LightCondition SET Active1 = 0 WHERE Id = 2");
  Cycles(2);
  EXPECT_EQ(Events("Category = 'light'"), "LIGHT_ON WINDOW_1 1.3; LIGHT_OFF WINDOW_END 1.3");
  EXPECT_EQ(QueryInt(log_db(), "SELECT COUNT(*) FROM AuditEvent WHERE Code = 'OUTPUT_APPLIED' AND "
                               "Output = '1.3' AND json_extract(Details, '$.owner') = 'Lamp 1'"),
            2);
  EXPECT_EQ(QueryText(log_db(), "SELECT SubjectType || ' ' || SubjectName FROM AuditEvent "
                                "WHERE Code = 'LIGHT_ON'"),
            "lp Lamp 1");
}

// An output no light point uses any more is written 0: a deleted light point
// and one moved to another output leave no lamp on behind them.
TEST_F(ControlCycleTest, DeletedOrMovedLightPointSwitchesItsOldOutputOff) {
  WindowFromNow(2);
  ExecSql(test_db(), "INSERT INTO LightPoint (Id, Active, Name, LightConditionId, DOAddressId)"
                     " VALUES (2, 1, 'Lamp 1', 2, 4), (3, 1, 'Lamp 2', 2, 5);");
  Cycles(9);
  ASSERT_EQ(Output().at(0) & 0x0C, 0x0C);  // 1.3 and 1.4 on
  ExecSql(test_db(), "DELETE FROM LightPoint WHERE Id = 2; UPDATE LightPoint SET DOAddressId = 6 WHERE Id = 3");
  Cycles(1);
  EXPECT_EQ(Output().at(0) & 0x0C, 0);
  Cycles(9);
  EXPECT_EQ(Output().at(0) & 0x1C, 0x10);  // the moved lamp is on at 1.5
  EXPECT_EQ(Events("Category = 'light' AND Code = 'LIGHT_OFF'"),
            "LIGHT_OFF DELETED 1.3; LIGHT_OFF CONFIG 1.4");
  EXPECT_EQ(QueryText(log_db(), "SELECT group_concat(SubjectId || ' ' || SubjectName, '; ') FROM "
                                "AuditEvent WHERE Code = 'LIGHT_OFF'"),
            "2 Lamp 1; 3 Lamp 2");
}

TEST_F(ControlCycleTest, WriteNeedingMoreThanThreeAttemptsIsReported) {
  Cycles(1);
  standin_.FailCall("write", 2);
  Cycles(2);
  EXPECT_EQ(QueryText(log_db(), "SELECT Severity || ' ' || Details FROM AuditEvent "
                                "WHERE Code = 'OUTPUT_WRITE_RETRIED'"),
            R"(3 {"start":1,"write":3,"end":1})");
}

// A page holding test.db's write lock costs a cycle one write's waits, not
// one per write: the rest of the cycle's writes wait for the next cycle, so
// cycles keep their second and valve times stay in seconds. Nothing is lost.
TEST_F(ControlCycleTest, HeldTestDbWriteLockCostsOneWritePerCycle) {
  // Ten points whose five run conditions are the placeholder finish in their
  // first cycle: ten writes of Active = 0. Two analog inputs change.
  std::string points;
  for (int id = 10; id < 20; ++id) {
    points += "INSERT INTO ControlPoint (Id, Active, Name, DOAddressImmersionId, DOAddressVentilationId)"
              " VALUES (" + std::to_string(id) + ", 1, 'Done " + std::to_string(id) + "', 5, 6);";
  }
  ExecSql(test_db(), points);
  std::ofstream(dir_.File("input.img"), std::ios::binary) << std::string("\x10\x27\x20\x4e", 4);
  sqlite3* page = nullptr;
  ASSERT_EQ(sqlite3_open(test_db().c_str(), &page), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(page, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  for (int cycle = 0; cycle < 3; ++cycle) {
    const int64_t start = clock_.MonoMs();
    cycle_->Run();
    EXPECT_LT(clock_.MonoMs() - start, 500) << "cycle " << cycle;  // on the cycle's clock
    clock_.Advance(1000);
  }
  EXPECT_EQ(cycle_->pending().entries().size(), 10u);
  sqlite3_exec(page, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(page);
  Cycles(2);
  EXPECT_TRUE(cycle_->pending().entries().empty());
  EXPECT_EQ(QueryInt(test_db(), "SELECT COUNT(*) FROM ControlPoint WHERE Id >= 10 AND Active = 0"), 10);
  EXPECT_EQ(QueryText(test_db(), "SELECT group_concat(Value) FROM AIAddress WHERE Id > 1"), "10000,20000");
  EXPECT_EQ(Events("Code LIKE 'TESTDB_%'"), "TESTDB_WRITE_PENDING DB_UNAVAILABLE ; TESTDB_WRITES_DONE  ");
}

// Wall times past 2038 (a signed 32-bit second ends on 2038-01-19 03:14:07):
// event times, valve log times and light windows stay right. Runs in the
// controller's build too (its unit tests under the emulator).
TEST_F(ControlCycleTest, WallClockPast2038) {
  setenv("TZ", "UTC0", 1);
  tzset();
  constexpr int64_t k2040 = 2'214'129'600;  // 2040-02-29 12:00:00 UTC
  clock_.StepWall(k2040 * 1000 - clock_.WallMs());
  WindowFromNow(2);
  ExecSql(test_db(), "INSERT INTO LightPoint (Id, Active, Name, LightConditionId, DOAddressId)"
                     " VALUES (2, 1, 'Lamp 1', 2, 4);");
  Cycles(9);
  EXPECT_EQ(QueryText(test_db(), "SELECT OnHour1 || ':' || OnMinute1 FROM LightCondition WHERE Id = 2"),
            "12:0");
  EXPECT_EQ(Events("Category = 'light'"), "LIGHT_ON WINDOW_1 1.3");
  EXPECT_EQ(QueryText(log_db(), "SELECT MIN(Timestamp) FROM ControlPointLogging"), "2040-02-29 12:00:00");
  EXPECT_EQ(QueryText(log_db(), "SELECT Timestamp FROM ControlPointLogging WHERE Value = 1"),
            "2040-02-29 12:00:02");  // the post-LAF immersion, third cycle
  EXPECT_EQ(QueryInt(log_db(), "SELECT MIN(Utc) FROM AuditEvent"), k2040);
  EXPECT_EQ(QueryInt(log_db(), "SELECT Utc FROM AuditEvent WHERE Code = 'LIGHT_ON'") - k2040,
            QueryInt(log_db(), "SELECT Tick FROM AuditEvent WHERE Code = 'LIGHT_ON'") - 1);
  unsetenv("TZ");
  tzset();
}

// A zone change under a running runtime is seen at the next cycle: the light
// window is local time in the new zone, twelve hours from the old one.
TEST_F(ControlCycleTest, TimeZoneChangeIsPickedUpAtTheNextCycle) {
  setenv("TZ", "AAA+6", 1);  // UTC-6
  tzset();
  const int64_t utc_minute = clock_.WallMs() / 60000 % 1440;
  const int64_t east = (utc_minute + 6 * 60) % 1440;  // local minute at UTC+6
  ASSERT_LT(east, 24 * 60 - 5) << "the window must not cross midnight";
  ExecSql(test_db(), "INSERT INTO LightCondition (Id, Name, Active1, OnHour1, OnMinute1, OffHour1,"
                     " OffMinute1) VALUES (2, 'east', 1, " + std::to_string(east / 60) + ", " +
                         std::to_string(east % 60) + ", " + std::to_string((east + 5) / 60) + ", " +
                         std::to_string((east + 5) % 60) +
                         ");"
                         "INSERT INTO LightPoint (Id, Active, Name, LightConditionId, DOAddressId)"
                         " VALUES (2, 1, 'Lamp 1', 2, 4);");
  Cycles(9);
  EXPECT_EQ(Events("Category = 'light'"), "");
  setenv("TZ", "BBB-6", 1);  // the zone changes; nothing here calls tzset
  Cycles(9);
  EXPECT_EQ(Events("Category = 'light'"), "LIGHT_ON WINDOW_1 1.3");
  unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace kelva::cycle
