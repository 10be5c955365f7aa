#include "runtime/plant/evaluate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/plant/timing.h"

namespace kelva::plant {
namespace {

struct RecordingSink : PlantSink {
  void ValveRow(const ValveState& v) override { rows.push_back(v); }
  void Finished(int32_t id) override { finished.push_back(id); }
  void ManualTimedOut(const ValveState& v) override { manual_off.push_back(v.id * 10 + v.kind); }
  std::vector<ValveState> rows;
  std::vector<int32_t> finished;
  std::vector<int32_t> manual_off;
};

BlockRecord Block(int32_t frequency, int32_t duration, float pressure = 1.0f) {
  BlockRecord b;
  b.run_condition_id = 2;
  b.frequency = frequency;
  b.duration = duration;
  b.pressure = pressure;
  return b;
}

// A control point's two valves, every block the same run condition.
void AddPoint(std::vector<ValveState>& list, int32_t id, BlockRecord immersion,
              BlockRecord ventilation) {
  for (int32_t kind : {kImmersion, kVentilation}) {
    ValveState v;
    v.id = id;
    v.name = "cp" + std::to_string(id);
    v.kind = kind;
    v.active = 1;
    v.output_module = 1;
    v.output_channel = id * 2 + kind;
    for (auto& b : v.blocks) b = kind == kImmersion ? immersion : ventilation;
    list.push_back(v);
  }
}

ValveState& Find(std::vector<ValveState>& list, int32_t id, int32_t kind) {
  for (auto& v : list) {
    if (v.id == id && v.kind == kind) return v;
  }
  ADD_FAILURE() << "no valve " << id << "/" << kind;
  return list.front();
}

class EvaluateTest : public ::testing::Test {
 protected:
  // Runs cycles until `done` or `limit` cycles; returns the cycles run.
  template <typename F>
  int RunUntil(F&& done, int limit) {
    for (int n = 1; n <= limit; ++n) {
      Evaluate(valves_, globals_, sink_);
      if (done()) return n;
    }
    return -1;
  }
  void Run(int cycles) {
    for (int n = 0; n < cycles; ++n) Evaluate(valves_, globals_, sink_);
  }

  std::vector<ValveState> valves_;
  GlobalParameters globals_{.post_laf_start = 0, .post_laf_duration = 0, .post_laf_pressure = 0,
                            .max_simultaneous_valves = 1};
  RecordingSink sink_;
};

TEST_F(EvaluateTest, ValveOpensEveryIntervalForItsDuration) {
  AddPoint(valves_, 2, Block(10, 60), Block(0, 0));
  ValveState& imm = Find(valves_, 2, kImmersion);
  EXPECT_EQ(RunUntil([&] { return imm.open == 1; }, 2000), 601);
  int open_cycles = 1;
  while (open_cycles < 2000) {
    Evaluate(valves_, globals_, sink_);
    ValveState& v = Find(valves_, 2, kImmersion);
    if (!v.open) break;
    ++open_cycles;
  }
  EXPECT_EQ(open_cycles, 60);
  // Rows: block start of both valves, then the opening and the closing.
  ASSERT_EQ(sink_.rows.size(), 4u);
  EXPECT_EQ(sink_.rows[2].open, 1);
  EXPECT_EQ(sink_.rows[3].open, 0);
}

TEST_F(EvaluateTest, OneSlotTwoPointsDueTogether) {
  AddPoint(valves_, 2, Block(10, 60), Block(0, 0));
  AddPoint(valves_, 3, Block(10, 60), Block(0, 0));
  Run(601);
  EXPECT_EQ(Find(valves_, 2, kImmersion).open, 1);
  EXPECT_EQ(Find(valves_, 3, kImmersion).open, 0);
  EXPECT_EQ(Find(valves_, 3, kImmersion).queue_position, 1);
  Run(59);
  EXPECT_EQ(Find(valves_, 3, kImmersion).open, 0);
  Run(1);  // the first closes and the head of the queue takes the free slot
  EXPECT_EQ(Find(valves_, 2, kImmersion).open, 0);
  EXPECT_EQ(Find(valves_, 3, kImmersion).open, 1);
  EXPECT_EQ(Find(valves_, 3, kImmersion).queue_position, 0);
}

TEST_F(EvaluateTest, PostLafOpensAtTheLimitAndTakesNoSlot) {
  globals_.max_simultaneous_valves = 1;
  globals_.post_laf_start = 300;
  globals_.post_laf_duration = 20;
  globals_.post_laf_pressure = 2.5;
  BlockRecord with_post_laf = Block(0, 0);
  with_post_laf.post_laf_active = 1;
  AddPoint(valves_, 2, Block(5, 600, 1.5f), Block(0, 0));  // holds the one slot
  AddPoint(valves_, 3, with_post_laf, Block(0, 0));
  AddPoint(valves_, 4, Block(10, 60), Block(0, 0));
  // Point 2 is made open by hand so that it holds the one slot when the
  // post-LAF immersion is due at second 301.
  Run(300);
  Find(valves_, 2, kImmersion).open = 1;
  Run(1);
  ValveState& laf = Find(valves_, 3, kImmersion);
  EXPECT_EQ(laf.open, 1);
  EXPECT_EQ(laf.post_laf, 1);
  EXPECT_FLOAT_EQ(ChooseSetpoint(valves_, globals_, 0), 1.5f);  // point 2 leads
  Find(valves_, 2, kImmersion).open = 0;
  EXPECT_DOUBLE_EQ(ChooseSetpoint(valves_, globals_, 0), 2.5);
  Find(valves_, 2, kImmersion).open = 1;
  Run(19);
  EXPECT_EQ(Find(valves_, 3, kImmersion).open, 1);
  Run(1);
  EXPECT_EQ(Find(valves_, 3, kImmersion).open, 0);  // open for the 20 s configured
  EXPECT_EQ(Find(valves_, 3, kImmersion).post_laf, 0);
}

TEST_F(EvaluateTest, PostLafDoesNotCountAgainstTheLimit) {
  globals_.max_simultaneous_valves = 1;
  globals_.post_laf_start = 600;
  globals_.post_laf_duration = 120;
  BlockRecord with_post_laf = Block(0, 0);
  with_post_laf.post_laf_active = 1;
  AddPoint(valves_, 3, with_post_laf, Block(0, 0));
  AddPoint(valves_, 4, Block(10, 60), Block(0, 0));
  Run(601);  // post-LAF opens at second 601, point 4 is due in the same cycle
  EXPECT_EQ(Find(valves_, 3, kImmersion).post_laf, 1);
  EXPECT_EQ(Find(valves_, 4, kImmersion).open, 1);
  EXPECT_EQ(Find(valves_, 4, kImmersion).queue_position, 0);
}

TEST_F(EvaluateTest, PlaceholderBlocksArePassedInOneCycle) {
  BlockRecord placeholder;  // run condition 1
  AddPoint(valves_, 2, placeholder, placeholder);
  Run(1);
  EXPECT_EQ(Find(valves_, 2, kImmersion).active, 0);
  EXPECT_EQ(Find(valves_, 2, kVentilation).active, 0);
  EXPECT_EQ(sink_.finished, std::vector<int32_t>{2});

  // Block 1 of one day, block 2 a placeholder: the point goes to block 3 at
  // the end of day 1.
  valves_.clear();
  AddPoint(valves_, 5, Block(10, 60), Block(0, 0));
  for (auto& v : valves_) {
    v.blocks[0].run_period = 1;
    v.blocks[1] = placeholder;
  }
  Run(86400);
  EXPECT_EQ(Find(valves_, 5, kImmersion).block, 3);
  EXPECT_EQ(Find(valves_, 5, kImmersion).seconds_in_block, 0);
  EXPECT_EQ(Find(valves_, 5, kImmersion).open, 0);
}

TEST_F(EvaluateTest, ManualCommandSwitchesItselfOff) {
  AddPoint(valves_, 2, Block(0, 0), Block(0, 0));
  Find(valves_, 2, kImmersion).manual = 1;
  Find(valves_, 2, kVentilation).manual = 1;
  Run(61);
  EXPECT_EQ(Find(valves_, 2, kVentilation).manual, 0);
  EXPECT_EQ(sink_.manual_off, std::vector<int32_t>{21});
  Run(59);
  EXPECT_EQ(Find(valves_, 2, kImmersion).manual, 1);
  EXPECT_EQ(Find(valves_, 2, kImmersion).manual_seconds, 120);
  Run(1);  // the cycle that finds 120
  EXPECT_EQ(Find(valves_, 2, kImmersion).manual, 0);
  EXPECT_EQ(sink_.manual_off, (std::vector<int32_t>{21, 20}));
}

TEST_F(EvaluateTest, DeactivatedValveLeavesTheQueue) {
  AddPoint(valves_, 2, Block(10, 600), Block(0, 0));
  AddPoint(valves_, 3, Block(10, 60), Block(0, 0));
  AddPoint(valves_, 4, Block(10, 60), Block(0, 0));
  Run(601);
  ASSERT_EQ(Find(valves_, 3, kImmersion).queue_position, 1);
  ASSERT_EQ(Find(valves_, 4, kImmersion).queue_position, 2);
  for (auto& v : valves_) {
    if (v.id == 3) v.active = 0;
  }
  Run(1);
  EXPECT_EQ(Find(valves_, 3, kImmersion).queue_position, 0);
  EXPECT_EQ(Find(valves_, 3, kImmersion).block, 0);
  EXPECT_EQ(Find(valves_, 4, kImmersion).queue_position, 1);
}

TEST_F(EvaluateTest, FastDrainageOpensTheVentilationAfterTheImmersion) {
  globals_.max_simultaneous_valves = 2;
  BlockRecord immersion = Block(10, 60);
  immersion.fast_drainage_active = 1;
  immersion.fast_drainage_start = 5;
  immersion.fast_drainage_duration = 30;
  immersion.fast_drainage_pressure = 0.8f;
  BlockRecord ventilation = immersion;
  ventilation.frequency = 0;
  AddPoint(valves_, 2, immersion, ventilation);
  Run(601);
  ASSERT_EQ(Find(valves_, 2, kImmersion).open, 1);
  EXPECT_EQ(Find(valves_, 2, kVentilation).fast_drainage, 1);
  const int opened = RunUntil([&] { return Find(valves_, 2, kVentilation).open == 1; }, 200);
  EXPECT_EQ(opened, 65 - 1);  // immersion duration 60 + start 5, counted from its opening
  EXPECT_FLOAT_EQ(ChooseSetpoint(valves_, globals_, 0), 0.8f);
  const int closed = RunUntil([&] { return Find(valves_, 2, kVentilation).open == 0; }, 200);
  EXPECT_EQ(closed, 30);
  EXPECT_EQ(Find(valves_, 2, kImmersion).fast_drainage, 0);
}

// The ventilation opens at the first second at or past its due time: a page
// edit that moves the due time behind the immersion's count must not leave
// the point in fast drainage (holding a slot, its immersion never reopening).
TEST_F(EvaluateTest, FastDrainageOpensWhenItsDueTimeMovesBehindTheCount) {
  const struct {
    const char* what;
    int after;  // seconds after the immersion opened
    void (*edit)(ValveState& immersion, ValveState& ventilation);
  } cases[] = {
      {"start moved to 0", 62,
       [](ValveState&, ValveState& vent) { vent.blocks[0].fast_drainage_start = 0; }},
      {"immersion duration 60 -> 30", 40, [](ValveState& imm, ValveState&) { imm.blocks[0].duration = 30; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    valves_.clear();
    globals_.max_simultaneous_valves = 1;
    BlockRecord immersion = Block(10, 60);
    immersion.fast_drainage_active = 1;
    immersion.fast_drainage_start = 5;
    immersion.fast_drainage_duration = 30;
    BlockRecord ventilation = immersion;
    ventilation.frequency = 0;
    AddPoint(valves_, 2, immersion, ventilation);
    Run(601);
    ASSERT_EQ(Find(valves_, 2, kImmersion).open, 1);
    Run(c.after);
    ASSERT_EQ(Find(valves_, 2, kVentilation).open, 0);
    c.edit(Find(valves_, 2, kImmersion), Find(valves_, 2, kVentilation));
    Run(1);
    EXPECT_EQ(Find(valves_, 2, kVentilation).open, 1);
    EXPECT_EQ(RunUntil([&] { return Find(valves_, 2, kVentilation).open == 0; }, 100), 30);
    EXPECT_EQ(Find(valves_, 2, kImmersion).fast_drainage, 0);
    // The slot is free again: the immersion opens at its next interval, 600
    // cycles after its last opening.
    EXPECT_EQ(OccupiedSlots(valves_, 1), 0);
    EXPECT_EQ(RunUntil([&] { return Find(valves_, 2, kImmersion).open == 1; }, 700),
              600 - (c.after + 1 + 30));
  }
}

// Every closing gets its valve log row, with the block it was open in, also
// when the valve is closed by its point's deactivation or by a block's end.
TEST_F(EvaluateTest, ClosingByDeactivationOrBlockEndWritesTheValveRow) {
  const struct {
    const char* what;
    int block;
    bool deactivate;
    int32_t block_after;
  } cases[] = {
      {"deactivated", 2, true, 0},
      {"block 2 ends", 2, false, 3},
      {"block 5 ends: culture finished", 5, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    valves_.clear();
    sink_.rows.clear();
    AddPoint(valves_, 2, Block(10, 60), Block(0, 0));
    ValveState& imm = Find(valves_, 2, kImmersion);
    for (auto& b : imm.blocks) b.run_period = 1;
    imm.block = c.block;
    imm.seconds_in_block = c.deactivate ? 100 : 86399;
    imm.open = 1;
    imm.post_laf = 1;
    imm.seconds_open = 3;
    if (c.deactivate) imm.active = 0;
    Find(valves_, 2, kVentilation).active = 0;
    Run(1);
    const ValveState& after = Find(valves_, 2, kImmersion);
    EXPECT_EQ(after.open, 0);
    EXPECT_EQ(after.block, c.block_after);
    ASSERT_FALSE(sink_.rows.empty());
    const ValveState& row = sink_.rows.front();
    EXPECT_EQ(row.kind, kImmersion);
    EXPECT_EQ(row.open, 0);
    EXPECT_EQ(row.block, c.block);
    EXPECT_EQ(row.post_laf, 0);
  }
}

}  // namespace
}  // namespace kelva::plant
