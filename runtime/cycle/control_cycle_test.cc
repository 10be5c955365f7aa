// Control cycles against the stand-in bus and real test.db / log.db files,
// with a fake clock: test.db drives the stand-in's output image.
#include "runtime/cycle/control_cycle.h"

#include <gtest/gtest.h>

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

class ControlCycleTest : public ::testing::Test {
 protected:
  ControlCycleTest()
      : clock_(1'780'000'000'000, 1'000'000),
        log_(dir_.File("log.db"), clock_, 1780000000),
        standin_({dir_.path(), dir_.File("dal.lock")}) {
    testing::CreateFromSchema(test_db(), "schema/test.sql");
    std::ofstream(dir_.File("kbus.conf")) << "terminal 0x8800 0 0 0 8 8\n"
                                             "terminal 559 0 8 0 32 2\n";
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

}  // namespace
}  // namespace kelva::cycle
