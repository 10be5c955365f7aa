/*
 * Checks the slot layout: more valves than slots, restoring by id and kind after a restart, and
 * zeroing every slot of a deleted point.
 */
#include "runtime/plant/retain_slots.h"

#include <gtest/gtest.h>

#include <vector>

namespace kelva::plant {
namespace {

ValveState Open(int32_t id, int32_t kind) {
  ValveState v;
  v.id = id;
  v.kind = kind;
  v.block = 2;
  v.seconds_in_block = 5000;
  v.seconds_open = 30;
  v.seconds_since_opening = 31;
  v.queue_position = 0;
  v.open = 1;
  v.fast_drainage = kind;
  return v;
}

TEST(RetainSlots, RestartRestoresAnOpenValve) {
  // 100 bytes hold slots at 0 and 40 plus a 20-byte tail from 80 that SaveSlots never writes, so
  // the third valve is not saved.
  std::vector<uint8_t> memory(100, 0);  // two whole slots
  SaveSlots({Open(7, kImmersion), Open(7, kVentilation), Open(8, kImmersion)}, memory.data(),
            memory.size());
  // After a restart the valves are new and found by id and kind.
  ValveState vent;
  vent.id = 7;
  vent.kind = kVentilation;
  ASSERT_TRUE(RestoreSlot(vent, memory.data(), memory.size()));
  EXPECT_EQ(vent.open, 1);
  EXPECT_EQ(vent.seconds_open, 30);
  EXPECT_EQ(vent.seconds_in_block, 5000);
  EXPECT_EQ(vent.fast_drainage, 1);
  ValveState third;
  third.id = 8;
  EXPECT_FALSE(RestoreSlot(third, memory.data(), memory.size()));  // beyond the last slot
  EXPECT_EQ(memory[80], 0);
}

TEST(RetainSlots, DeletedControlPointLeavesNoSlot) {
  std::vector<uint8_t> memory(40 * 4, 0);
  // Point 7 immersion lands in slots 0 and 2, with point 9 in slot 1 between them.
  SaveSlots({Open(7, kImmersion), Open(9, kImmersion), Open(7, kImmersion)}, memory.data(),
            memory.size());
  // Both copies of point 7 are zeroed, while slot 1 is left intact.
  ZeroSlots(7, kImmersion, memory.data(), memory.size());
  ValveState again;
  again.id = 7;
  EXPECT_FALSE(RestoreSlot(again, memory.data(), memory.size()));
  ValveState other;
  other.id = 9;
  // Point 9 in the middle slot is still found after its neighbours were zeroed.
  EXPECT_TRUE(RestoreSlot(other, memory.data(), memory.size()));
}

}  // namespace
}  // namespace kelva::plant
