/*
 * Drives Plant over many cycles with a byte vector as retain memory and a sink that records valve
 * rows. The tests cover restoring an open valve in a new Plant, dropping deleted points with their
 * slots, keeping the list when rows is null, pending writes over stale rows, output priority, and
 * PendingWrites deduplication and limit.
 */
#include "runtime/plant/plant.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "runtime/plant/pending_writes.h"

namespace kelva::plant {
namespace {

// Keeps only the ValveRow calls, the closing rows the tests inspect.
struct NullSink : PlantSink {
  void ValveRow(const ValveState& v) override { rows.push_back(v); }
  void Finished(int32_t) override {}
  void ManualTimedOut(const ValveState&) override {}
  std::vector<ValveState> rows;
};

ControlPointConfig Point(int32_t id, int32_t frequency, int32_t duration) {
  ControlPointConfig c;
  c.id = id;
  c.name = "cp";
  c.active = 1;
  for (int kind : {0, 1}) {
    c.output_module[kind] = 1;
    // Channels 2*id and 2*id+1 keep the two valves apart: point 2 gets 4 for kind 0 and 5 for kind
    // 1.
    c.output_channel[kind] = id * 2 + kind;
    for (auto& b : c.blocks[kind]) {
      b.run_condition_id = 2;
      b.frequency = kind == 0 ? frequency : 0;
      b.duration = duration;
    }
  }
  return c;
}

const ValveState* Find(const Plant& p, int32_t id, int32_t kind) {
  for (const auto& v : p.valves()) {
    if (v.id == id && v.kind == kind) return &v;
  }
  return nullptr;
}

TEST(Plant, RestartWithAnOpenValveRestoresItAndClosesOnTime) {
  // The memory holds eight 40-byte slots, more than the two valves of one point need.
  std::vector<uint8_t> memory(40 * 8, 0);
  const RetainView retain{memory.data(), memory.size()};
  const std::vector<ControlPointConfig> rows = {Point(2, 10, 60)};
  const GlobalParameters g{.max_simultaneous_valves = 1};
  NullSink sink;
  Plant before;
  // Save follows each Update as in a cycle, because the next Read restores from this memory.
  for (int i = 0; i < 620; ++i) {  // opened at cycle 601
    before.Update(&rows, {}, g, retain, sink);
    before.Save(retain);
  }
  ASSERT_EQ(Find(before, 2, kImmersion)->open, 1);
  const int32_t open_for = Find(before, 2, kImmersion)->seconds_open;

  // A fresh Plant starts with no valves, so only the retain memory carries the open state over.
  Plant after;  // a new process
  after.Update(&rows, {}, g, retain, sink);
  const ValveState* v = Find(after, 2, kImmersion);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->open, 1);
  // The restored counter is advanced once by the first evaluation after the restart, hence
  // open_for + 1.
  EXPECT_EQ(v->seconds_open, open_for + 1);
  after.Save(retain);
  int cycles = 1;
  // cycles already counts the Update above; 100 only bounds the loop.
  while (Find(after, 2, kImmersion)->open && cycles < 100) {
    after.Update(&rows, {}, g, retain, sink);
    after.Save(retain);
    ++cycles;
  }
  // Open 20 cycles before the restart and 40 after: it closes in the 41st.
  EXPECT_EQ(cycles, 41);
}

TEST(Plant, DeletedPointIsDroppedWithItsSlotsAndFailedJoinKeepsTheList) {
  std::vector<uint8_t> memory(40 * 8, 0);
  const RetainView retain{memory.data(), memory.size()};
  NullSink sink;
  Plant plant;
  std::vector<ControlPointConfig> rows = {Point(2, 10, 60), Point(3, 10, 60)};
  plant.Update(&rows, {}, {}, retain, sink);
  plant.Save(retain);
  // With null rows, all four valves (two per point) stay.
  plant.Update(nullptr, {}, {}, retain, sink);  // the join failed
  EXPECT_EQ(plant.valves().size(), 4u);
  rows.pop_back();
  // Point 3's immersion valve is open when the point is deleted: its output
  // is no longer driven, and the valve log gets the closing.
  for (auto& v : plant.valves()) {
    if (v.id == 3 && v.kind == kImmersion) v.open = 1;
  }
  sink.rows.clear();
  // Point 3 is missing: both of its valves go, and its open immersion valve yields a closing row
  // first.
  plant.Update(&rows, {}, {}, retain, sink);
  EXPECT_EQ(plant.valves().size(), 2u);
  ASSERT_FALSE(sink.rows.empty());
  EXPECT_EQ(sink.rows[0].id, 3);
  EXPECT_EQ(sink.rows[0].kind, kImmersion);
  EXPECT_EQ(sink.rows[0].open, 0);
  EXPECT_EQ(sink.rows[0].block, 1);
  // Reads each slot's first field, the id, to check that ZeroSlots cleared every slot of point 3.
  for (size_t i = 0; i < memory.size(); i += 40) {
    int32_t id;
    std::memcpy(&id, memory.data() + i, 4);
    EXPECT_NE(id, 3);
  }
}

TEST(Plant, PendingWritesOverrideStaleReadsAndOutputsFollowValvesOrLights) {
  NullSink sink;
  Plant plant;
  std::vector<ControlPointConfig> rows = {Point(2, 10, 60)};
  rows[0].manual[0] = 1;  // test.db still says on
  // The pending write {kind 2, point 2, value 0} overrides manual[0] = 1 from the row.
  plant.Update(&rows, {{2, 2, 0}}, {}, {}, sink);
  EXPECT_EQ(Find(plant, 2, kImmersion)->manual, 0);
  rows[0].manual[0] = 0;  // the write has reached test.db
  rows[0].manual[1] = 1;
  plant.Update(&rows, {}, {}, {}, sink);

  std::vector<bus::AddressEntry> outputs(3);
  for (int i = 0; i < 3; ++i) {
    outputs[i].module = 1;
    outputs[i].channel = 4 + i;  // 4: immersion, 5: ventilation, 6: a light
  }
  // Light states are indexed like outputs: entries 0 and 1 belong to valves, and only entry 2
  // takes its light state.
  plant.ApplyOutputs(outputs, {{.state = 1}, {.state = 0}, {.state = 1}});
  EXPECT_EQ(outputs[0].state, 0);  // a valve owns it: the light state does not count
  EXPECT_EQ(outputs[1].state, 1);  // manual ventilation
  EXPECT_EQ(outputs[2].state, 1);
}

TEST(PendingWrites, KeepsOneEntryPerKindAndPointWithinTheLimit) {
  PendingWrites pending;
  bool up = false;
  // While up is false, every write fails and is kept.
  const PendingWrites::Writer writer = [&](const PendingWrite&) { return up; };
  pending.Write({1, 5, 0}, writer);
  pending.Write({1, 5, 1}, writer);
  pending.Write({2, 5, 0}, writer);
  EXPECT_EQ(pending.entries(), (std::vector<PendingWrite>{{1, 5, 1}, {2, 5, 0}}));
  // Two entries are already kept, so only 126 of these 200 new keys fit.
  for (int id = 100; id < 300; ++id) pending.Write({1, id, 0}, writer);
  EXPECT_EQ(pending.entries().size(), PendingWrites::kMax);
  up = true;
  pending.RetryAll(writer);
  EXPECT_TRUE(pending.entries().empty());
  // Once writes succeed, nothing is queued.
  pending.Write({3, 1, 0}, writer);
  EXPECT_TRUE(pending.entries().empty());
}

}  // namespace
}  // namespace kelva::plant
