// Effective frequencies and durations of a valve in its current block, with
// the stepwise variations and the bounds the valves are protected by. Day
// products are computed in 64 bits; an interval of 0 days means no variation.
#pragma once

#include <cstdint>
#include <limits>

#include "runtime/plant/valve.h"

namespace kelva::plant {

// "Never" for a valve whose frequency is 0 or less.
inline constexpr int64_t kNever = std::numeric_limits<int64_t>::max();

// B, or B + value × (n + 1) from the start day on, n = whole intervals since.
int64_t EffectiveValue(int64_t base, int32_t active, int64_t start_days, int64_t value,
                       int64_t interval_days, int64_t seconds_in_block);

int64_t EffectiveFrequency(const ValveState& v, const BlockRecord& b);
// Seconds between openings: frequency × 60, at least 600 (immersion) or 300
// (ventilation); kNever when the frequency is 0 or less.
int64_t EffectiveInterval(const ValveState& v, const BlockRecord& b);
// Seconds open: at least 5 (immersion) or 2 (ventilation), at most 1800.
int64_t EffectiveDuration(const ValveState& v, const BlockRecord& b);

}  // namespace kelva::plant
