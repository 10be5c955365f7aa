/*
 * Tests CycleIo on a Standin bus whose images and status live in files in a temporary directory:
 * input.img feeds reads, output.img receives writes and a file named status feeds the poll. The
 * fixture scans a DO8, one 750-466 and one 750-559 into test.db, then initialises and opens the
 * device. Tests check the images, AIAddress values and change counter, and the event codes in the
 * log's ring.
 */
#include "runtime/bus/cycle_io.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "runtime/bus/scan.h"
#include "runtime/log/test_db.h"
#include "runtime/platform/standin.h"

namespace kelva::bus {
namespace {

using testing::QueryInt;

class CycleIoTest : public ::testing::Test {
 protected:
  CycleIoTest()
      : clock_(1'780'000'000'000, 1000),
        log_(dir_.File("log.db"), clock_, 1),
        standin_({dir_.path(), dir_.File("dal.lock")}) {
    testing::CreateFromSchema(dir_.File("test.db"), "schema/test.sql");
    // This gives DO8 outputs at bits 0..7, two 16-bit inputs at bits 0 and 16, and two 16-bit
    // outputs at bits 8 and 24.
    std::ofstream(dir_.File("kbus.conf")) << "terminal 0x8800 0 0 0 8 8\n"
                                             "terminal 466 0 0 32 0 2\n"
                                             "terminal 559 0 8 0 32 2\n";
    SqliteAddressSink sink(dir_.File("test.db"), clock_);
    EXPECT_EQ(Scan(standin_.dal(), standin_.kbus_info(), sink, &lists_), kScanOk);
    standin_.dal().Init();
    device_ = FindBusDevice(standin_.dal());
    EXPECT_EQ(standin_.dal().OpenDevice(device_), 0);
  }
  // Values are written little-endian, the order GetU16 reads: bytes 0..1 hold the first input and
  // bytes 2..3 the second.
  void SetInputs(uint16_t first, uint16_t second) {
    std::string input(platform::kImageBytes, '\0');
    input[0] = static_cast<char>(first & 0xFF);
    input[1] = static_cast<char>(first >> 8);
    input[2] = static_cast<char>(second & 0xFF);
    input[3] = static_cast<char>(second >> 8);
    std::ofstream(dir_.File("input.img"), std::ios::binary) << input;
  }
  // test.db's file change counter: one more for every committed write.
  int64_t ChangeCounter() {
    std::ifstream in(dir_.File("test.db"), std::ios::binary);
    unsigned char b[28] = {};
    in.read(reinterpret_cast<char*>(b), sizeof b);
    // The counter is the big-endian 32-bit value in header bytes 24..27.
    return (int64_t{b[24]} << 24) | (b[25] << 16) | (b[26] << 8) | b[27];
  }
  std::vector<uint8_t> OutputFile() {
    std::ifstream in(dir_.File("output.img"), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  std::vector<std::string> Codes() {
    std::vector<std::string> out;
    for (size_t i = 0; i < log_.ring().size(); ++i) out.emplace_back(log_.ring().at(i).code);
    return out;
  }

  testing::TempDir dir_;
  core::FakeClock clock_;
  log::EventLog log_;
  platform::Standin standin_;
  AddressLists lists_;
  int device_ = -1;
};

TEST_F(CycleIoTest, InputsAreReadAndPublished) {
  SetInputs(0x1234, 0x7FFF);
  CycleIo io(standin_.dal(), standin_.kbus_info(), device_, lists_, clock_, log_);
  ASSERT_TRUE(io.ReadInputs());
  auto db = db::Db::Open(dir_.File("test.db"), db::OpenMode::kExisting, clock_);
  EXPECT_TRUE(io.PublishAnalogInputs(db.get()));
  EXPECT_EQ(lists_.analog_in[0].state, 0x1234);
  EXPECT_EQ(QueryInt(dir_.File("test.db"), "SELECT Value FROM AIAddress WHERE Id = 3"), 0x7FFF);
}

// The cycle's analog values go into test.db in one transaction (one journal,
// one set of syncs on the controller's flash), and only when one changed.
TEST_F(CycleIoTest, AnalogValuesAreWrittenInOneTransactionWhenTheyChange) {
  CycleIo io(standin_.dal(), standin_.kbus_info(), device_, lists_, clock_, log_);
  auto db = db::Db::Open(dir_.File("test.db"), db::OpenMode::kExisting, clock_);
  // Each row is one cycle: the two inputs, then how many committed transactions the publish adds.
  // An unchanged cycle begins none.
  const struct {
    int first, second;
    int64_t transactions;
  } cases[] = {
      {100, 200, 1},  // the run's first publish: both
      {100, 200, 0},  // nothing changed
      {101, 200, 1},
      {102, 201, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.first) + " " + std::to_string(c.second));
    SetInputs(c.first, c.second);
    ASSERT_TRUE(io.ReadInputs());
    const int64_t before = ChangeCounter();
    EXPECT_TRUE(io.PublishAnalogInputs(db.get()));
    EXPECT_EQ(ChangeCounter() - before, c.transactions);
    EXPECT_EQ(QueryInt(dir_.File("test.db"), "SELECT Value FROM AIAddress WHERE Id = 2"), c.first);
    EXPECT_EQ(QueryInt(dir_.File("test.db"), "SELECT Value FROM AIAddress WHERE Id = 3"), c.second);
  }
  // A failed write is made good by the next publish with a connection.
  SetInputs(300, 400);
  ASSERT_TRUE(io.ReadInputs());
  // The trigger aborts every UPDATE, so the publish rolls back and returns false, and the
  // null-connection publish writes nothing. After a fresh read, the last publish still writes 300
  // and 400 because stored_ was never updated.
  testing::ExecSql(dir_.File("test.db"), "CREATE TRIGGER stop BEFORE UPDATE ON AIAddress "
                                         "BEGIN SELECT RAISE(ABORT, 'stop'); END");
  EXPECT_FALSE(io.PublishAnalogInputs(db.get()));
  testing::ExecSql(dir_.File("test.db"), "DROP TRIGGER stop");
  EXPECT_TRUE(io.PublishAnalogInputs(nullptr));  // no connection this cycle
  ASSERT_TRUE(io.ReadInputs());
  EXPECT_TRUE(io.PublishAnalogInputs(db.get()));
  EXPECT_EQ(QueryInt(dir_.File("test.db"), "SELECT Value FROM AIAddress WHERE Id = 3"), 400);
}

TEST_F(CycleIoTest, OutputImageCarriesDigitalStatesAndSetpoint) {
  CycleIo io(standin_.dal(), standin_.kbus_info(), device_, lists_, clock_, log_);
  lists_.digital_out[0].state = 1;
  lists_.digital_out[7].state = 1;
  // Setpoint 6 on a 1..6 range gives (6 − 1) / (6 − 1) × 32767 = 32767, written as 0xFF then 0x7F.
  // Channels 1 and 8 are on, setting bits 0 and 7 of byte 0, which gives 0x81.
  const PressureOutput pressure{.module = 1, .channel = 2, .setpoint = 6.0, .min_value = 1.0,
                                .max_value = 6.0};
  const WriteAttempts w = io.WriteOutputs(&pressure);
  EXPECT_TRUE(w.ok);
  // One start, one bytes and one end call, none of them repeated.
  EXPECT_EQ(w.total(), 3);
  const auto out = OutputFile();
  ASSERT_EQ(out.size(), platform::kImageBytes);
  EXPECT_EQ(out[0], 0x81);
  // The second 750-559 channel sits at bit 8 + 16 = byte 3.
  EXPECT_EQ(out[3], 0xFF);
  EXPECT_EQ(out[4], 0x7F);
  // Byte 1 holds the first 750-559 channel, sent as 0 because only the pressure channel is filled.
  EXPECT_EQ(out[1], 0);
  EXPECT_EQ(lists_.analog_out[1].state, 32767);
}

TEST_F(CycleIoTest, RepeatedFailuresAreRetriedThenGivenUpWithAnEvent) {
  CycleIo io(standin_.dal(), standin_.kbus_info(), device_, lists_, clock_, log_);
  // Four failed writes and then a success make five attempts, well inside the budget, with no
  // event.
  standin_.FailCall("write", 4);
  const WriteAttempts w = io.WriteOutputs(nullptr);
  EXPECT_TRUE(w.ok);
  EXPECT_EQ(w.bytes, 5);
  EXPECT_TRUE(log_.ring().empty());

  standin_.FailCall("read");  // never recovers
  const int64_t before = clock_.MonoMs();
  EXPECT_FALSE(io.ReadInputs());
  // At most one 1 ms sleep follows each spent unit of budget, so the given-up pass takes no more
  // than kAttemptBudget ms.
  EXPECT_LE(clock_.MonoMs() - before, CycleIo::kAttemptBudget);
  // The whole pass produces a single event.
  ASSERT_EQ(Codes(), std::vector<std::string>{"BUS_READ_FAILED"});
  // The values of a given-up read are not published.
  auto db = db::Db::Open(dir_.File("test.db"), db::OpenMode::kExisting, clock_);
  lists_.analog_in[0].state = 99;
  io.PublishAnalogInputs(db.get());
  EXPECT_EQ(lists_.analog_in[0].state, 99);
}

TEST_F(CycleIoTest, StatusPollReportsChangesAndFailures) {
  CycleIo io(standin_.dal(), standin_.kbus_info(), device_, lists_, clock_, log_);
  io.PollStatus(0);  // off
  // The first poll runs at once and finds all-zero fields that match the cleared record, so it
  // logs nothing.
  io.PollStatus(10);  // healthy bus, same as the cleared record: nothing
  EXPECT_EQ(standin_.calls("kbus_status"), 2);  // the scan's and this poll's
  // Fields 1..4 become 1, 5, 2 and 3, which are reported as error 5, argument 2, position 3 and
  // state 1.
  std::ofstream(dir_.File("status")) << "0 1 5 2 3 0 0 0 0\n";
  io.PollStatus(10);  // interval not yet passed
  clock_.Advance(10'000);
  io.PollStatus(10);
  standin_.FailCall("kbus_status", 1);
  clock_.Advance(10'000);
  // One failed status call gives a KBUS_STATUS_UNAVAILABLE warning without switching the poll off.
  io.PollStatus(10);
  ASSERT_EQ(Codes(), (std::vector<std::string>{"KBUS_STATUS_CHANGED", "KBUS_STATUS_UNAVAILABLE"}));
  EXPECT_STREQ(log_.ring().at(0).reason, "BUS_ERROR");
  EXPECT_EQ(log_.ring().at(0).severity, 4u);
  EXPECT_STREQ(log_.ring().at(0).details, R"({"error":5,"arg":2,"position":3,"state":1,"ms":0})");
}

TEST_F(CycleIoTest, StatusPollOffAfterCreateFailsUntilResumed) {
  CycleIo io(standin_.dal(), standin_.kbus_info(), device_, lists_, clock_, log_);
  standin_.FailCall("kbus_create", 1);
  // The failed create switches the poll off, so the poll 5 s later makes no call. After
  // ResumeStatusPoll, the next poll creates again and reads the status.
  io.PollStatus(1);
  clock_.Advance(5000);
  io.PollStatus(1);
  EXPECT_EQ(standin_.calls("kbus_create"), 2);  // one by the scan, one by the poll
  io.ResumeStatusPoll();
  io.PollStatus(1);
  EXPECT_EQ(standin_.calls("kbus_status"), 2);  // the scan's and the resumed poll's
}

}  // namespace
}  // namespace kelva::bus
