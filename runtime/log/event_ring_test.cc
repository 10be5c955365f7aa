#include "runtime/log/event_ring.h"

#include <gtest/gtest.h>

#include <string>

namespace kelva::log {
namespace {

Slot& PushEvent(EventRing& ring, uint32_t severity, int tag) {
  Slot& s = ring.Push();
  s.kind = SlotKind::kEvent;
  s.severity = severity;
  s.tick = tag;
  return s;
}

TEST(EventRing, FullRingDropsOldestDebugOrInfoEventFirst) {
  EventRing ring;
  int tag = 0;
  // Oldest slots: a warning, a valve row, then an info event at position 2.
  PushEvent(ring, 3, tag++);
  Slot& row = ring.Push();
  row.kind = SlotKind::kValveRow;
  row.tick = tag++;
  PushEvent(ring, 1, tag++);
  while (ring.size() < EventRing::kCapacity) PushEvent(ring, 4, tag++);
  PushEvent(ring, 3, tag++);

  EXPECT_EQ(ring.size(), EventRing::kCapacity);
  EXPECT_EQ(ring.dropped(), 1u);
  // The info event (tag 2) went; the others kept their order.
  EXPECT_EQ(ring.at(0).tick, 0);
  EXPECT_EQ(ring.at(1).tick, 1);
  EXPECT_EQ(ring.at(2).tick, 3);
  EXPECT_EQ(ring.at(EventRing::kCapacity - 1).tick, tag - 1);

  // No debug or info event left: the oldest slot of any kind goes.
  PushEvent(ring, 3, tag++);
  EXPECT_EQ(ring.at(0).tick, 1);
  EXPECT_EQ(ring.dropped(), 2u);
}

TEST(EventRing, WrapsAroundAndRemovesByKind) {
  EventRing ring;
  for (int i = 0; i < 2000; ++i) PushEvent(ring, 2, i);
  ring.PopFront(1990);
  for (int i = 0; i < 20; ++i) {
    Slot& s = ring.Push();
    s.kind = i % 2 ? SlotKind::kValveRow : SlotKind::kEvent;
    s.tick = 5000 + i;
  }
  ASSERT_EQ(ring.size(), 30u);
  ring.RemoveKindInFront(25, SlotKind::kEvent);
  // 10 old events and 8 of the first 15 new slots were events; the rest stay.
  ASSERT_EQ(ring.size(), 12u);
  EXPECT_EQ(ring.at(0).tick, 5001);
  EXPECT_EQ(ring.at(ring.size() - 1).tick, 5019);
}

TEST(EventRing, FieldsAreCutToSizeLessOneOnCharacterBoundaries) {
  char code[8];
  CopyField(code, sizeof code, "ABCDEFGHIJ");
  EXPECT_EQ(std::string(code), "ABCDEFG");
  char name[8];
  CopyField(name, sizeof name, "abcde\xC3\xA9xyz");  // é would straddle byte 7
  EXPECT_EQ(std::string(name), "abcde\xC3\xA9");
  CopyField(name, sizeof name, "abcdef\xC3\xA9");
  EXPECT_EQ(std::string(name), "abcdef");
}

}  // namespace
}  // namespace kelva::log
