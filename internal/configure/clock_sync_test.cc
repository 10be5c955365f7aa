/*
 * Tests the clock sync job against a ClockController. That controller is a FakeDevice whose clock
 * starts a chosen skew away from a FakeClock fixed at kPCNow. An OnRun hook answers the date
 * command and plays one of five clock tool behaviours. Table cases check the outcome, the step
 * where the job ends, and the event texts. Further tests cover unreadable clocks, the set
 * command's form and year limits, and the skew arithmetic in whole seconds.
 */
#include "internal/configure/clock_sync.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "internal/configure/testing/fake_device.h"

namespace kelva::configure {
namespace {

using std::chrono::seconds;
using testing::FakeDevice;

const TimePoint kPCNow = TimePoint(seconds(1714558272));  // 2024-05-01 10:11:12 UTC
// This is what clockCommand gives for kPCNow. pc never advances in these tests, so every set
// command sent has exactly this text, which is what SetCommands counts.
constexpr char kSetCommand[] = "/etc/config-tools/config_clock type=utc time=10:11:12 date=01.05.2024";

// A controller whose clock starts `skew` seconds off this PC's and whose
// clock tool behaves as told.
struct ClockController {
  enum class Tool {
    kSets,              // sets the clock to what it was given, `after` seconds off
    kNothing,           // answers success, changes nothing
    kRefuses,           // exits 1 with a message
    kTimesOutAndSets,   // sets the clock, then runs out of time
    kTimesOut,          // runs out of time having done nothing
  };

  explicit ClockController(int64_t skew, Tool tool = Tool::kSets, int64_t after = 0)
      : pc(kPCNow), tool(tool), after(after) {
    dev.clock = kPCNow + seconds(skew);
    // Returning nullopt hands a command back to FakeDevice, which answers the date command from
    // dev.clock. The hook overrides only what a case asks for.
    dev.OnRun = [this](const std::string& cmd, std::chrono::nanoseconds) -> std::optional<RunResult> {
      if (cmd == kReadClockCommand) {
        // Every date command is counted, including those answered by dateAnswer or failReadFrom.
        // The first read is the preflight, so failReadFrom = 2 makes the first read after it fail.
        ++reads;
        if (dateAnswer) return *dateAnswer;
        if (failReadFrom > 0 && reads >= failReadFrom) {
          return RunResult{"", base::Error("ssh: the connection was lost")};
        }
        return std::nullopt;  // the fake's own clock
      }
      if (!cmd.starts_with(kSetClockTool)) return std::nullopt;
      switch (this->tool) {
        // The tool moves the controller to the PC time plus `after`, so `after` becomes the
        // read-back skew.
        case Tool::kSets: dev.clock = pc.Now() + seconds(this->after); return RunResult{};
        case Tool::kNothing: return RunResult{};
        case Tool::kRefuses:
          return RunResult{"config_clock: invalid date\n", base::Error("Process exited with status 1")};
        case Tool::kTimesOutAndSets:
          dev.clock = pc.Now() + seconds(this->after);
          // The trailing true marks the result as timed out. That sends SyncClock down the path
          // where it reads the clock back before saying "unchanged".
          return RunResult{"", base::Error("\"config_clock\" did not finish within 30s"), true};
        case Tool::kTimesOut:
          return RunResult{"", base::Error("\"config_clock\" did not finish within 30s"), true};
      }
      return std::nullopt;
    };
  }

  std::string Sync() {
    // Events are collected in the order the job reports them, and pc serves as the PC clock.
    return SyncClock(dev, pc, [this](const model::Event& e) { events.push_back(e); });
  }
  // Counting only calls with this exact text makes a set command for any other time not count.
  int SetCommands() const {
    return int(std::count(dev.calls.begin(), dev.calls.end(), std::string("run ") + kSetCommand));
  }

  FakeDevice dev;
  base::FakeClock pc;
  Tool tool;
  int64_t after;
  // When set, every date command gets this answer instead of the fake's clock.
  std::optional<RunResult> dateAnswer;
  int failReadFrom = 0;  // the n-th clock read and later ones fail (0: none)
  int reads = 0;
  std::vector<model::Event> events;
};

constexpr char kUnchangedText[] = " The timezone and the irrigation schedules are unchanged.";

TEST(SyncClock, SetsTheClockAndConfirmsItFromTheReadBack) {
  using Tool = ClockController::Tool;
  struct Case {
    const char* name;
    int64_t skew;
    Tool tool;
    int64_t after;
    std::string outcome, step, text, preflight;
  };
  // Traced through the thresholds: "one second ahead" starts at 1, within 1 s, so the text is
  // "already matched" even though a set was sent. "Read back three seconds off" ends at 3, over 2,
  // so it is "changed". "A tool that does nothing" reported success, so a clock still 3600 s off
  // is "changed", not "unchanged". For timeouts, -90 then 1 passes, -90 then -90 stops at apply,
  // and 0 then 0 goes on to success.
  const Case cases[] = {
      {"one second ahead, set to zero", 1, Tool::kSets, 0, "success", "check",
       std::string("The controller clock already matched this PC, and still does.") + kUnchangedText,
       "Controller is 1 seconds ahead of this PC"},
      {"two behind, two ahead after", -2, Tool::kSets, 2, "success", "check",
       std::string("The controller clock now matches this PC. It was 2 seconds behind it.") + kUnchangedText,
       "Controller is 2 seconds behind this PC"},
      {"an hour behind", -3630, Tool::kSets, 0, "success", "check",
       std::string("The controller clock now matches this PC. It was 60 minutes behind it.") + kUnchangedText,
       "Controller is 60 minutes behind this PC"},
      {"read back three seconds off", -600, Tool::kSets, 3, "changed", "check",
       "The clock was set and is now 3 seconds ahead of this PC, which is further off than it should be. "
       "Something on the controller may be setting it as well.",
       "Controller is 10 minutes behind this PC"},
      {"a tool that does nothing", -3600, Tool::kNothing, 0, "changed", "check",
       "The clock was set and is now 60 minutes behind this PC, which is further off than it should be. "
       "Something on the controller may be setting it as well.",
       "Controller is 60 minutes behind this PC"},
      {"a tool that refuses", 7200, Tool::kRefuses, 0, "unchanged", "apply",
       "The controller refused to set its clock. Nothing was changed.", "Controller is 2 hours ahead of this PC"},
      {"a tool that timed out having set it", -90, Tool::kTimesOutAndSets, 1, "success", "check",
       std::string("The controller clock now matches this PC. It was 90 seconds behind it.") + kUnchangedText,
       "Controller is 90 seconds behind this PC"},
      {"a tool that timed out and did nothing", -90, Tool::kTimesOut, 0, "unchanged", "apply",
       "The clock tool did not finish in time and the controller clock reads as before. Nothing was changed.",
       "Controller is 90 seconds behind this PC"},
      {"a tool that timed out on a clock that already matched", 0, Tool::kTimesOut, 0, "success", "check",
       std::string("The controller clock already matched this PC, and still does.") + kUnchangedText,
       "Controller is 0 seconds ahead of this PC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClockController ctl(c.skew, c.tool, c.after);
    EXPECT_EQ(ctl.Sync(), c.outcome);
    // This holds even when the clocks already agree, and when the tool refuses or times out.
    EXPECT_EQ(ctl.SetCommands(), 1) << "the set command is always sent, once";
    // These are at least the preflight's running and ok events, the apply running event, and the
    // final event.
    ASSERT_GE(ctl.events.size(), 4u);
    EXPECT_EQ(ctl.events[0], (model::Event{.Step = "preflight", .State = "running",
                                           .Message = "Reading the controller clock"}));
    EXPECT_EQ(ctl.events[1], (model::Event{.Step = "preflight", .State = "ok", .Message = c.preflight}));
    EXPECT_EQ(ctl.events[2], (model::Event{.Step = "apply", .State = "running",
                                           .Message = "Setting the controller clock from this PC"}));
    // The final event carries the outcome and its text twice, as Message and as OutcomeMessage.
    const model::Event& last = ctl.events.back();
    EXPECT_EQ(last.Step, c.step);
    EXPECT_EQ(last.Outcome, c.outcome);
    EXPECT_EQ(last.Message, c.text);
    EXPECT_EQ(last.OutcomeMessage, c.text);
    // Only success ends in state ok; "changed" and "unchanged" both end in error.
    EXPECT_EQ(last.State, c.outcome == "success" ? "ok" : "error");
    // No event before the last carries an outcome.
    for (size_t i = 0; i + 1 < ctl.events.size(); ++i) EXPECT_EQ(ctl.events[i].Outcome, "") << i;
    if (c.tool == Tool::kRefuses) {
      // The detail is the error message, then the tool's trimmed output, joined by one space.
      EXPECT_EQ(last.Detail, "Process exited with status 1 config_clock: invalid date");
    }
  }
}

TEST(SyncClock, AClockThatCannotBeReadEndsBeforeOrAfterTheChange) {
  {
    SCOPED_TRACE("date answers something that is not a number");
    ClockController ctl(0);
    // A human-readable date does not start with digits, so parsing fails. The detail quotes the
    // trimmed answer.
    ctl.dateAnswer = RunResult{"Wed May  1 10:11:12 UTC 2024\n", {}};
    EXPECT_EQ(ctl.Sync(), "unchanged");
    EXPECT_EQ(ctl.SetCommands(), 0);
    ASSERT_EQ(ctl.events.size(), 2u);
    EXPECT_EQ(ctl.events[1].Step, "preflight");
    EXPECT_EQ(ctl.events[1].OutcomeMessage,
              "The controller clock could not be read, so there is nothing to compare against. Nothing was changed.");
    EXPECT_EQ(ctl.events[1].Detail, "the controller answered Wed May  1 10:11:12 UTC 2024 instead of a time");
  }
  {
    SCOPED_TRACE("date prints nothing");
    ClockController ctl(0);
    // With no output the first line is empty, so the detail has two spaces where the answer would
    // be.
    ctl.dateAnswer = RunResult{"", {}};
    EXPECT_EQ(ctl.Sync(), "unchanged");
    EXPECT_EQ(ctl.events.back().Detail, "the controller answered  instead of a time");
  }
  {
    SCOPED_TRACE("the read-back fails after the clock was set");
    ClockController ctl(-3600);
    // Read 1 is the preflight and read 2 is the check after a successful set. The failure
    // therefore comes after the change, and the job ends "changed" at check.
    ctl.failReadFrom = 2;
    EXPECT_EQ(ctl.Sync(), "changed");
    EXPECT_EQ(ctl.events.back().Step, "check");
    EXPECT_EQ(ctl.events.back().OutcomeMessage,
              "The clock was set but could not be read back, so how close it now is was not confirmed.");
    EXPECT_EQ(ctl.events.back().Detail, "ssh: the connection was lost");
    EXPECT_EQ(ctl.events[ctl.events.size() - 2], (model::Event{.Step = "check", .State = "running",
                                                             .Message = "Reading the clock back"}));
  }
  {
    SCOPED_TRACE("the tool timed out and the clock cannot be read back");
    ClockController ctl(-3600, ClockController::Tool::kTimesOut);
    // After a timeout, read 2 is the read-back inside apply. The job ends there as "changed"
    // because whether the clock moved is unknown, and the detail joins both errors.
    ctl.failReadFrom = 2;
    EXPECT_EQ(ctl.Sync(), "changed");
    EXPECT_EQ(ctl.events.back().Step, "apply");
    EXPECT_EQ(ctl.events.back().OutcomeMessage,
              "The clock tool did not finish in time and the clock could not be read back, so whether it was "
              "set is not known.");
    EXPECT_EQ(ctl.events.back().Detail,
              "\"config_clock\" did not finish within 30s; reading back: ssh: the connection was lost");
  }
}

TEST(ClockCommand, WritesUTCInTheToolsFormAndRefusesOtherYears) {
  using std::chrono::sys_seconds;
  struct Case {
    int64_t secs;
    std::string want;
  };
  // -30610224000 is 1000-01-01 00:00:00 and 253402300799 is 9999-12-31 23:59:59. One second
  // further either way yields a 3- or 5-digit year, which the form refuses.
  const Case cases[] = {
      {1714558272, kSetCommand},
      {0, "/etc/config-tools/config_clock type=utc time=00:00:00 date=01.01.1970"},
      {-30610224000, "/etc/config-tools/config_clock type=utc time=00:00:00 date=01.01.1000"},
      {253402300799, "/etc/config-tools/config_clock type=utc time=23:59:59 date=31.12.9999"},
      {253402300800, "error: refusing to send 00:00:00 01.01.10000 to the clock tool"},
      {-30610224001, "error: refusing to send 23:59:59 31.12.999 to the clock tool"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.secs);
    auto got = clockCommand(sys_seconds(seconds(c.secs)));
    // Errors get the prefix "error: " so that both kinds of result compare against one string.
    EXPECT_EQ(got ? *got : "error: " + got.error().message(), c.want);
  }
}

TEST(ControllerSkew, IsTheControllerMinusThePCInWholeSeconds) {
  FakeDevice dev;
  dev.clock = kPCNow - seconds(3600);
  // The controller is an hour behind, giving -3600. With the PC 300 ms earlier, its seconds floor
  // to kPCNow minus 1, so the next line expects -3599.
  EXPECT_EQ(*controllerSkew(dev, kPCNow), -3600);
  // The PC's fraction of a second does not count.
  EXPECT_EQ(*controllerSkew(dev, kPCNow - std::chrono::milliseconds(300)), -3599);
  dev.OnRun = [](const std::string&, std::chrono::nanoseconds) -> std::optional<RunResult> {
    return RunResult{"  1714558275 \nsecond line\n", {}};
  };
  // 1714558275 minus 1714558272 gives 3; the leading spaces and the second line are ignored.
  EXPECT_EQ(*controllerSkew(dev, kPCNow), 3);
  dev.OnRun = [](const std::string&, std::chrono::nanoseconds) -> std::optional<RunResult> {
    return RunResult{"date: not found\n", base::Error("Process exited with status 127")};
  };
  // A command error comes back as it is; the output "date: not found" is not added to it.
  EXPECT_EQ(controllerSkew(dev, kPCNow).error().message(), "Process exited with status 127");
  // The read goes out as this exact command line.
  EXPECT_EQ(dev.calls.back(), "run /bin/date -u +%s");
}

}  // namespace
}  // namespace kelva::configure
