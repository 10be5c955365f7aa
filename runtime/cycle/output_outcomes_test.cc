// Output outcomes and the setpoint report, read back from the EventLog's
// queue (nothing is flushed).
#include "runtime/cycle/output_outcomes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/core/clock.h"

namespace kelva::cycle {
namespace {

// "CODE REASON OUTPUT sSEVERITY vVALUE details" from `from` on.
std::vector<std::string> Events(const log::EventLog& log, size_t from = 0) {
  // Each slot from `from` onward becomes one string. The value is multiplied by 1000 and
  // truncated, so 1.0 prints as "v1000". Events without a value print no v part, and an empty
  // output leaves two spaces after the reason.
  std::vector<std::string> out;
  for (size_t i = from; i < log.ring().size(); ++i) {
    const log::Slot& s = log.ring().at(i);
    std::string e = std::string(s.code) + " " + s.reason + " " + s.output + " s" + std::to_string(s.severity);
    if (s.has_value) e += " v" + std::to_string(static_cast<int>(s.value * 1000));
    e += std::string(" ") + s.details;
    out.push_back(e);
  }
  return out;
}

// All entries sit on module 1, with id channel + 1. So Entry(1, 1) has id 2 and shows as output
// "1.1".
bus::AddressEntry Entry(int32_t channel, int32_t state) {
  return {.id = channel + 1,
          .name = "DO8 1." + std::to_string(channel),
          .type = "DO8",
          .module = 1,
          .channel = channel,
          .state = state};
}

// Every valve owner shares the same text, so the owner in event details does not tell valves apart
// unless a test overrides it.
OutputOwner ValveOwner(int32_t id, int32_t kind, int32_t manual = 0) {
  return {.text = "Rack A immersion", .is_valve = true, .id = id, .kind = kind, .manual = manual};
}

// Defaults are control point 2, kind 0, block 1 and name "Rack A". Module and channel pick the
// output the command targets.
CommandRecord Command(int32_t module, int32_t channel, int32_t state, int32_t id = 2, int32_t kind = 0) {
  return {.id = id,
          .kind = kind,
          .output_module = module,
          .output_channel = channel,
          .state = state,
          .block = 1,
          .name = "Rack A"};
}

// A successful write whose counters raise no OUTPUT_WRITE_RETRIED event in the tests that use it.
constexpr bus::WriteAttempts kWritten{.start = 1, .bytes = 1, .end = 1, .ok = true};

class OutputReporterTest : public ::testing::Test {
 protected:
  core::FakeClock clock_{1'780'000'000'000, 1'000};
  log::EventLog log_{"/nonexistent/log.db", clock_, 1};
  OutputReporter reporter_{log_};
};

// Output 1.2 is off, which equals the initial `last_`, so it is silent. Output 1.3 switches on
// with owner "none" and is logged at warning severity (s3), while the owned 1.1 is info (s1). The
// subject id 2 is Entry(1, ...)'s id.
TEST_F(OutputReporterTest, FirstWriteReportsOnlyOutputsThatAreOn) {
  const std::vector<bus::AddressEntry> outputs = {Entry(1, 1), Entry(2, 0), Entry(3, 1)};
  const std::vector<OutputOwner> owners = {ValveOwner(2, 0), {}, {}};
  reporter_.Report(outputs, owners, {}, kWritten, 7);
  EXPECT_EQ(Events(log_), (std::vector<std::string>{
                              R"(OUTPUT_APPLIED START 1.1 s1 v1000 {"owner":"Rack A immersion","ms":7})",
                              R"(OUTPUT_APPLIED START 1.3 s3 v1000 {"owner":"none","ms":7})"}));
  EXPECT_STREQ(log_.ring().at(0).subject_type, "do");
  EXPECT_EQ(log_.ring().at(0).subject_id, 2);
}

TEST_F(OutputReporterTest, CommandsGetTheOutcomeOfTheirOutput) {
  std::vector<bus::AddressEntry> outputs = {Entry(1, 1), Entry(2, 0), Entry(3, 0), Entry(4, 1)};
  std::vector<OutputOwner> owners = {ValveOwner(2, 0, /*manual=*/1), ValveOwner(3, 0), ValveOwner(2, 1),
                                     ValveOwner(4, 1)};
  owners[1].text = "Rack B immersion";
  // First writing cycle: a command whose output already had its state.
  reporter_.Report(outputs, owners, {Command(1, 2, 0, 3, 0)}, kWritten, 0);
  const size_t mark = log_.ring().size();
  EXPECT_EQ(Events(log_).back(),
            R"(OUTPUT_APPLIED START 1.2 s1 v0 {"owner":"Rack B immersion","ms":0,"unchanged":true})");

  // Only 1.3 differs from the previous write. It yields the single change event that comes first
  // below, ahead of the command outcomes, which follow in command order.
  outputs[2].state = 1;
  const std::vector<CommandRecord> commands = {
      Command(1, 1, 0),        // close, but its manual command holds the output
      Command(1, 2, 1, 2, 1),  // an output driven for control point 3
      Command(1, 3, 1, 2, 1),  // switched on: the change is its outcome
      Command(1, 4, 0, 4, 1),  // its own valve keeps it on (schedule)
      Command(1, 1, 1),        // already on
      Command(9, 1, 1),        // not on the bus
  };
  reporter_.Report(outputs, owners, commands, kWritten, 12);
  EXPECT_EQ(
      Events(log_, mark),
      (std::vector<std::string>{
          R"(OUTPUT_APPLIED WRITTEN 1.3 s1 v1000 {"owner":"Rack A immersion","ms":12})",
          R"(OUTPUT_NOT_APPLIED MANUAL_OVERRIDE 1.1 s3 v1000 {"owner":"Rack A immersion","ms":12})",
          R"(OUTPUT_NOT_APPLIED SHARED_OUTPUT 1.2 s3 v0 {"owner":"Rack B immersion","ms":12})",
          R"(OUTPUT_NOT_APPLIED SCHEDULE 1.4 s3 v1000 {"owner":"Rack A immersion","ms":12})",
          R"(OUTPUT_APPLIED ALREADY 1.1 s1 v1000 {"owner":"Rack A immersion","ms":12,"unchanged":true})",
          R"(OUTPUT_NOT_APPLIED NO_OUTPUT 9.1 s4 {"valve":"immersion","cp":"Rack A"})"}));
}

// The first write leaves the only output off, equal to the initial state, so no event is logged.
TEST_F(OutputReporterTest, GivenUpWriteAppliesNothingAndTheNextWriteReportsTheChange) {
  std::vector<bus::AddressEntry> outputs = {Entry(1, 0)};
  const std::vector<OutputOwner> owners = {ValveOwner(2, 0)};
  reporter_.Report(outputs, owners, {}, kWritten, 0);
  EXPECT_EQ(log_.ring().size(), 0u);

  outputs[0].state = 1;
  // A failed write logs the retry warning with reason KBUS_ERROR and an empty output column. The
  // command is then not applied, and no change event appears.
  reporter_.Report(outputs, owners, {Command(1, 1, 1)}, {.start = 1, .bytes = 500, .end = 1, .ok = false}, 3);
  EXPECT_EQ(Events(log_), (std::vector<std::string>{
                              R"(OUTPUT_WRITE_RETRIED KBUS_ERROR  s3 {"start":1,"write":500,"end":1})",
                              R"(OUTPUT_NOT_APPLIED KBUS_ERROR 1.1 s3 v1000 {"owner":"Rack A immersion"})"}));

  const size_t mark = log_.ring().size();
  // The change from the failed cycle is reported here, because `last_` still holds the off state
  // of the first write.
  reporter_.Report(outputs, owners, {}, {.start = 2, .bytes = 2, .end = 1, .ok = true}, 4);
  EXPECT_EQ(Events(log_, mark),
            (std::vector<std::string>{
                R"(OUTPUT_WRITE_RETRIED WRITTEN  s3 {"start":2,"write":2,"end":1})",
                R"(OUTPUT_APPLIED WRITTEN 1.1 s1 v1000 {"owner":"Rack A immersion","ms":4})"}));
}

TEST(OutputOwnersTest, FirstValveInPriorityOrderThenTheLightPoint) {
  const std::vector<bus::AddressEntry> outputs = {Entry(1, 0), Entry(2, 0), Entry(3, 0)};
  std::vector<plant::ValveState> valves(2);
  valves[0].id = 5;
  valves[0].name = "Rack E";
  valves[0].kind = plant::kVentilation;
  valves[0].output_module = 1;
  valves[0].output_channel = 1;
  // A copy on the same channel with id 6. The test expects id 5, showing that the first valve in
  // the list wins.
  valves[1] = valves[0];
  valves[1].id = 6;
  std::vector<plant::LightPoint> lights(2);
  lights[0].name = "Lamp 1";
  lights[0].output_module = 1;
  lights[0].output_channel = 1;  // a valve drives this one
  lights[1].name = "Lamp 2";
  lights[1].output_module = 1;
  lights[1].output_channel = 2;
  const std::vector<OutputOwner> owners = OutputOwners(outputs, valves, lights);
  EXPECT_EQ(owners[0].text, "Rack E ventilation");
  EXPECT_EQ(owners[0].id, 5);
  EXPECT_EQ(owners[1].text, "Lamp 2");
  EXPECT_FALSE(owners[1].is_valve);
  EXPECT_EQ(owners[2].text, "none");
}

// Walk through the calls. Id 1 is skipped. 0.0 is recorded as the first value. 0.004 is within
// 0.005 of it. 2.5 is recorded. 2.505 is not. 2.4 moves by 0.1 and is recorded, giving the three
// events below, all at info severity.
TEST(SetpointReporterTest, RecordsRealControllersWhenTheSetpointMovesMoreThanFiveMillibar) {
  core::FakeClock clock(1'780'000'000'000, 1'000);
  log::EventLog log("/nonexistent/log.db", clock, 1);
  SetpointReporter reporter(log);
  reporter.Report(1, 2.0, plant::SetpointCause::kBlock);  // the placeholder: no pressure output
  reporter.Report(2, 0.0, plant::SetpointCause::kHold);
  reporter.Report(2, 0.004, plant::SetpointCause::kBlock);
  reporter.Report(2, 2.5, plant::SetpointCause::kPostLaf);
  reporter.Report(2, 2.505, plant::SetpointCause::kPostLaf);
  reporter.Report(2, 2.4, plant::SetpointCause::kFastDrain);
  EXPECT_EQ(Events(log), (std::vector<std::string>{"PRESSURE_SETPOINT HOLD  s1 v0 ",
                                                   "PRESSURE_SETPOINT POST_LAF  s1 v2500 ",
                                                   "PRESSURE_SETPOINT FAST_DRAIN  s1 v2400 "}));
  EXPECT_STREQ(log.ring().at(0).subject_type, "pc");
  EXPECT_EQ(log.ring().at(0).subject_id, 2);
}

}  // namespace
}  // namespace kelva::cycle
