// Valve states kept in the retain memory across restarts: 40-byte slots of
// ten 32-bit integers (id, kind, block, seconds in block, seconds open,
// seconds since opening, queue position, open, post-LAF, fast drainage). A
// slot of zeros is free. Works on any byte range; the caller owns it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "runtime/plant/valve.h"

namespace kelva::plant {

inline constexpr size_t kSlotBytes = 40;

// Slot i holds the i-th valve; valves beyond the last slot are not saved.
void SaveSlots(const std::vector<ValveState>& valves, uint8_t* memory, size_t size);
// Restores `v` from the first slot with its id and kind; false when none.
bool RestoreSlot(ValveState& v, const uint8_t* memory, size_t size);
// Zeroes every slot of (id, kind), as when a control point is deleted.
void ZeroSlots(int32_t id, int32_t kind, uint8_t* memory, size_t size);
// Zeroes every whole slot (the retain reset).
void ClearSlots(uint8_t* memory, size_t size);

}  // namespace kelva::plant
