/*
 * Copies valve counters into fixed 40-byte slots of the caller's memory and back, in host byte
 * order. SaveSlots writes by position, RestoreSlot and ZeroSlots search by id and kind, and
 * ClearSlots zeroes whole slots. A trailing partial slot is never read or written.
 */
#include "runtime/plant/retain_slots.h"

#include <cstring>

namespace kelva::plant {
namespace {

void Load(const uint8_t* slot, int32_t (&f)[10]) { std::memcpy(f, slot, sizeof f); }

}  // namespace

void SaveSlots(const std::vector<ValveState>& valves, uint8_t* memory, size_t size) {
  // 100 bytes give 2 slots. Slots past valves.size() keep their old contents.
  const size_t slots = size / kSlotBytes;
  for (size_t i = 0; i < valves.size() && i < slots; ++i) {
    const ValveState& v = valves[i];
    const int32_t f[10] = {v.id,   v.kind,       v.block,           v.seconds_in_block,
                           v.seconds_open,       v.seconds_since_opening,
                           v.queue_position,     v.open,
                           v.post_laf,           v.fast_drainage};
    std::memcpy(memory + i * kSlotBytes, f, sizeof f);
  }
}

bool RestoreSlot(ValveState& v, const uint8_t* memory, size_t size) {
  for (size_t i = 0; i < size / kSlotBytes; ++i) {
    int32_t f[10];
    Load(memory + i * kSlotBytes, f);
    // A valve with id 0 is never restored, so zeroed slots are not read as state.
    if (f[0] != v.id || f[1] != v.kind || v.id == 0) continue;
    v.block = f[2];
    v.seconds_in_block = f[3];
    v.seconds_open = f[4];
    v.seconds_since_opening = f[5];
    v.queue_position = f[6];
    v.open = f[7];
    v.post_laf = f[8];
    v.fast_drainage = f[9];
    return true;
  }
  return false;
}

void ZeroSlots(int32_t id, int32_t kind, uint8_t* memory, size_t size) {
  for (size_t i = 0; i < size / kSlotBytes; ++i) {
    int32_t f[10];
    Load(memory + i * kSlotBytes, f);
    // Every matching slot is zeroed, not only the first.
    if (f[0] == id && f[1] == kind) std::memset(memory + i * kSlotBytes, 0, kSlotBytes);
  }
}

void ClearSlots(uint8_t* memory, size_t size) {
  std::memset(memory, 0, size / kSlotBytes * kSlotBytes);
}

}  // namespace kelva::plant
