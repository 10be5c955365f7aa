// Snapshot differences and the events they give, with the events read back
// from the EventLog's queue (nothing is flushed).
#include "runtime/cycle/change_reports.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "runtime/core/clock.h"

namespace kelva::cycle {
namespace {

using plant::ValveCause;
using plant::ValveState;

// Control points 2 and 3, both valves active in block 1 of a real run
// condition; outputs 1.(2 × id + kind).
std::vector<ValveState> Base() {
  // The list order is point 2 immersion, point 2 ventilation, point 3 immersion, point 3
  // ventilation. Channel 2 × id + kind gives 4, 5, 6 and 7, which is "1.4" for Valve(l, 2, 0). In
  // the cases, kind 0 is immersion.
  std::vector<ValveState> list;
  for (int32_t id : {2, 3}) {
    for (int32_t kind : {plant::kImmersion, plant::kVentilation}) {
      ValveState v;
      v.id = id;
      v.name = id == 2 ? "Rack A" : "Rack B";
      v.kind = kind;
      v.active = 1;
      v.block = 1;
      v.output_module = 1;
      v.output_channel = id * 2 + kind;
      for (auto& b : v.blocks) b.run_condition_id = 2;
      list.push_back(v);
    }
  }
  return list;
}

// ADD_FAILURE marks the test failed but does not stop it, so the caller goes on with the list's
// first valve.
ValveState& Valve(std::vector<ValveState>& list, int32_t id, int32_t kind) {
  for (auto& v : list) {
    if (v.id == id && v.kind == kind) return v;
  }
  ADD_FAILURE() << "no valve " << id << "/" << kind;
  return list.front();
}

// "CODE REASON #id [valve] bBLOCK [OUTPUT]" for each event queued from `from` on.
std::vector<std::string> Events(const log::EventLog& log, size_t from) {
  std::vector<std::string> out;
  // Starting at `from` leaves out the events queued while the case was set up.
  for (size_t i = from; i < log.ring().size(); ++i) {
    const log::Slot& s = log.ring().at(i);
    std::string e = std::string(s.code) + " " + s.reason + " #" + std::to_string(s.subject_id);
    const std::string details = s.details;
    if (details.find("\"valve\":\"immersion\"") != std::string::npos) e += " immersion";
    if (details.find("\"valve\":\"ventilation\"") != std::string::npos) e += " ventilation";
    e += " b" + std::to_string(s.block);
    if (s.output[0] != 0) e += std::string(" ") + s.output;
    out.push_back(e);
  }
  return out;
}

using Change = std::function<void(std::vector<ValveState>&)>;

// All three lambdas change the same list in turn, so the read and the evaluate steps start from
// what the steps before them left.
struct Case {
  const char* name;
  Change before;    // the state at the end of the previous cycle
  Change read;      // what this cycle's configuration read changed
  Change evaluate;  // what this cycle's evaluation changed
  std::vector<std::string> events;
};

void Nothing(std::vector<ValveState>&) {}

// Each case runs two cycles. The first restores the state (CP_STATE_RESTORED, before the mark);
// the second applies read and evaluate and is compared.
TEST(ChangeReporterTest, SnapshotDifferencesGiveTheirEvents) {
  const std::vector<Case> cases = {
      {"nothing changed", Nothing, Nothing, Nothing, {}},
      {"control point added",
       Nothing,
       [](auto& l) {
         // The new valves keep the defaults of ValveState, hence "b-1". Two valves give one
         // CP_ADDED, because point events are written once per point.
         for (int32_t kind : {0, 1}) {
           ValveState v;
           v.id = 4;
           v.name = "Rack C";
           v.kind = kind;
           l.push_back(v);
         }
       },
       Nothing,
       {"CP_ADDED CONFIG #4 b-1"}},
      {"deleted while its immersion valve was open",
       [](auto& l) { Valve(l, 3, 0).open = 1; },
       [](auto& l) { std::erase_if(l, [](const ValveState& v) { return v.id == 3; }); },
       Nothing,
       {"CP_DELETED DELETED #3 b1", "VALVE_ORPHANED DELETED #3 immersion b1 1.6"}},
      {"deactivated while open",
       [](auto& l) { Valve(l, 2, 0).open = 1; },
       [](auto& l) { Valve(l, 2, 0).active = Valve(l, 2, 1).active = 0; },
       [](auto& l) {
         // The closing command and BLOCK_END carry block 1, the block before the evaluation, and
         // the reason DEACTIVATED comes from the immersion valve's cause.
         for (int32_t kind : {0, 1}) {
           ValveState& v = Valve(l, 2, kind);
           v.block = 0;
           v.open = 0;
         }
         Valve(l, 2, 0).cause = ValveCause::kDeactivated;
       },
       {"CP_DEACTIVATED CONFIG #2 b1", "VALVE_CLOSE_CMD DEACTIVATED #2 immersion b1 1.4",
        "BLOCK_END DEACTIVATED #2 b1"}},
      {"activated",
       [](auto& l) {
         // Every valve starts inactive in block 0, so activation reports b-1 and the move from
         // block 0 to 1 gives a BLOCK_START with no reason.
         for (auto& v : l) v.active = v.block = 0;
       },
       [](auto& l) { Valve(l, 2, 0).active = Valve(l, 2, 1).active = 1; },
       [](auto& l) { Valve(l, 2, 0).block = Valve(l, 2, 1).block = 1; },
       {"CP_ACTIVATED CONFIG #2 b-1", "BLOCK_START  #2 b1"}},
      {"ventilation configuration changed",
       Nothing,
       [](auto& l) { Valve(l, 2, 1).blocks[0].duration = 30; },
       Nothing,
       {"CP_CONFIG_CHANGED CONFIG #2 ventilation b1 1.5"}},
      {"output moved",
       Nothing,
       [](auto& l) { Valve(l, 3, 0).output_channel = 8; },
       Nothing,
       {"CP_CONFIG_CHANGED CONFIG #3 immersion b1 1.8"}},
      {"manual on and off",
       [](auto& l) { Valve(l, 3, 1).manual = 1; },
       [](auto& l) {
         // Both manual changes happen at the read, so AfterRead reports them. Point 2 comes first
         // in list order.
         Valve(l, 2, 0).manual = 1;
         Valve(l, 3, 1).manual = 0;
       },
       Nothing,
       {"MANUAL_ON USER #2 immersion b1 1.4", "MANUAL_OFF USER #3 ventilation b1 1.7"}},
      {"opens on schedule, closes at its duration",
       [](auto& l) { Valve(l, 3, 1).open = 1; },
       Nothing,
       [](auto& l) {
         // Each cause becomes the reason of its command: kSchedule gives SCHEDULE and kDurationEnd
         // gives DURATION_END.
         Valve(l, 2, 0).open = 1;
         Valve(l, 2, 0).cause = ValveCause::kSchedule;
         Valve(l, 3, 1).open = 0;
         Valve(l, 3, 1).cause = ValveCause::kDurationEnd;
       },
       {"VALVE_CLOSE_CMD DURATION_END #3 ventilation b1 1.7", "VALVE_OPEN_CMD SCHEDULE #2 immersion b1 1.4"}},
      {"joins the queue",
       Nothing,
       Nothing,
       [](auto& l) { Valve(l, 3, 0).queue_position = 1; },
       {"QUEUE_WAIT VALVES_BUSY #3 immersion b1 1.6"}},
      {"released from the queue",
       [](auto& l) { Valve(l, 3, 0).queue_position = 1; },
       Nothing,
       [](auto& l) {
         // One change gives two events: the queue release (SLOT_FREE), then the open command with
         // reason QUEUE_RELEASE.
         ValveState& v = Valve(l, 3, 0);
         v.queue_position = 0;
         v.open = 1;
         v.cause = ValveCause::kQueueRelease;
       },
       {"QUEUE_RELEASE SLOT_FREE #3 immersion b1 1.6", "VALVE_OPEN_CMD QUEUE_RELEASE #3 immersion b1 1.6"}},
      {"leaves the queue at the end of its block",
       [](auto& l) { Valve(l, 3, 1).queue_position = 1; },
       Nothing,
       [](auto& l) {
         // Both valves move to block 2, giving one BLOCK_END and one BLOCK_START for the point.
         // The queue exit is reported in the old block 1 with reason BLOCK_END.
         Valve(l, 3, 0).block = 2;
         Valve(l, 3, 1).block = 2;
         Valve(l, 3, 1).queue_position = 0;
       },
       {"BLOCK_END PERIOD_DONE #3 b1", "BLOCK_START  #3 b2", "QUEUE_LEFT BLOCK_END #3 ventilation b1 1.7"}},
      {"post-LAF immersion begins",
       Nothing,
       Nothing,
       [](auto& l) {
         // The immersion valve opens with post_laf set, giving the open command and one
         // POSTLAF_START for the point.
         ValveState& v = Valve(l, 2, 0);
         v.open = v.post_laf = 1;
         v.cause = ValveCause::kPostLaf;
       },
       {"VALVE_OPEN_CMD POST_LAF #2 immersion b1 1.4", "POSTLAF_START POST_LAF #2 b1"}},
      {"fast drainage ends",
       [](auto& l) {
         // Both valves carry the flag, yet the case expects only one FASTDRAIN_END, written on the
         // point.
         Valve(l, 2, 0).fast_drainage = Valve(l, 2, 1).fast_drainage = 1;
         Valve(l, 2, 1).open = 1;
       },
       Nothing,
       [](auto& l) {
         Valve(l, 2, 0).fast_drainage = Valve(l, 2, 1).fast_drainage = 0;
         Valve(l, 2, 1).open = 0;
         Valve(l, 2, 1).cause = ValveCause::kFastDrainEnd;
       },
       {"FASTDRAIN_END  #2 b1", "VALVE_CLOSE_CMD FAST_DRAIN_END #2 ventilation b1 1.5"}},
      {"culture finished after block 5",
       [](auto& l) { Valve(l, 2, 0).block = Valve(l, 2, 1).block = 5; },
       Nothing,
       [](auto& l) {
         // Going from block 5 to block 0 and inactive gives LAST_BLOCK_DONE events in b5, and no
         // CP_DEACTIVATED.
         for (int32_t kind : {0, 1}) {
           Valve(l, 2, kind).block = 0;
           Valve(l, 2, kind).active = 0;
         }
       },
       {"BLOCK_END LAST_BLOCK_DONE #2 b5", "CP_FINISHED LAST_BLOCK_DONE #2 b5"}},
  };
  // Each case gets its own clock, log and reporter, so restore state and events never carry over
  // between cases.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::FakeClock clock(1'780'000'000'000, 1'000);
    log::EventLog log("/nonexistent/log.db", clock, 1);
    ChangeReporter reporter(log);
    std::vector<ValveState> list = Base();
    c.before(list);
    // The second argument 1 below is max_valves, the same as in the case cycle.
    reporter.AfterRead(list, true);  // the run's first cycle: state restored
    reporter.AfterEvaluation(list, 1);
    // Marked after setup, so only the case cycle's events are compared.
    const size_t mark = log.ring().size();
    // Same order as ControlCycle::Run: read, AfterRead, evaluate, AfterEvaluation.
    c.read(list);
    reporter.AfterRead(list, true);
    c.evaluate(list);
    reporter.AfterEvaluation(list, 1);
    EXPECT_EQ(Events(log, mark), c.events);
  }
}

TEST(ChangeReporterTest, FirstSuccessfulReadRecordsTheRestoredStateOfEachPoint) {
  core::FakeClock clock(1'780'000'000'000, 1'000);
  log::EventLog log("/nonexistent/log.db", clock, 1);
  ChangeReporter reporter(log);
  // A failed join neither records events nor uses up the restore; the first successful read below
  // still does the restore.
  reporter.AfterRead({}, false);  // the join failed: nothing known yet
  reporter.AfterEvaluation({}, 1);
  EXPECT_EQ(log.ring().size(), 0u);

  std::vector<ValveState> list = Base();
  Valve(list, 3, 1).open = 1;
  Valve(list, 3, 0).queue_position = 2;
  reporter.AfterRead(list, true);
  ASSERT_EQ(Events(log, 0),
            (std::vector<std::string>{"CP_STATE_RESTORED RETAIN #2 b1", "CP_STATE_RESTORED RETAIN #3 b1"}));
  // Index 1 is point 3, the second in list order. Its immersion is closed, its ventilation open,
  // and its queue position is 2.
  EXPECT_STREQ(log.ring().at(1).details,
               R"({"immersion":0,"ventilation":1,"queue":2,"queue_ventilation":0})");
  EXPECT_STREQ(log.ring().at(1).subject_type, "cp");
  EXPECT_STREQ(log.ring().at(1).name, "Rack B");
  // The list equals the snapshot AfterRead took, so the comparison finds nothing.
  reporter.AfterEvaluation(list, 1);
  EXPECT_EQ(log.ring().size(), 2u) << "no further events for an unchanged list";
}

TEST(ChangeReporterTest, CommandsOfTheCycleAreKeptForTheOutputOutcome) {
  core::FakeClock clock(1'780'000'000'000, 1'000);
  log::EventLog log("/nonexistent/log.db", clock, 1);
  ChangeReporter reporter(log);
  std::vector<ValveState> list = Base();
  // This first cycle only restores, so the command list of the next cycle starts empty.
  reporter.AfterRead(list, true);
  reporter.AfterEvaluation(list, 1);

  // A manual flag set at the read gives a command with state 1 and manual 1 on channel 2 × 2 + 1 =
  // 5. It is listed before the open command found by the evaluation.
  Valve(list, 2, 1).manual = 1;
  reporter.AfterRead(list, true);
  Valve(list, 3, 0).open = 1;
  reporter.AfterEvaluation(list, 1);
  ASSERT_EQ(reporter.commands().size(), 2u);
  const CommandRecord& manual = reporter.commands()[0];
  EXPECT_EQ(manual.id, 2);
  EXPECT_EQ(manual.kind, plant::kVentilation);
  EXPECT_EQ(manual.state, 1);
  EXPECT_EQ(manual.manual, 1);
  EXPECT_EQ(manual.output_channel, 5);
  const CommandRecord& open = reporter.commands()[1];
  EXPECT_EQ(open.id, 3);
  EXPECT_EQ(open.kind, plant::kImmersion);
  EXPECT_EQ(open.state, 1);
  EXPECT_EQ(open.name, "Rack B");

  // AfterRead clears the list even when nothing changed.
  reporter.AfterRead(list, true);  // a new cycle starts a new list
  EXPECT_TRUE(reporter.commands().empty());
}

}  // namespace
}  // namespace kelva::cycle
