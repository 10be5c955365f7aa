/*
 * Turns a block record's base frequency and duration into the values in force now. EffectiveValue
 * adds the stepwise variation for the whole days elapsed in the block, and EffectiveInterval and
 * EffectiveDuration then apply the per-kind bounds on top of it.
 */
#include "runtime/plant/timing.h"

#include <algorithm>

namespace kelva::plant {

int64_t EffectiveValue(int64_t base, int32_t active, int64_t start_days, int64_t value,
                       int64_t interval_days, int64_t seconds_in_block) {
  const int64_t start = start_days * 86400;
  if (active != 1 || interval_days <= 0 || seconds_in_block < start) return base;
  // Example: start 2 days, interval 3 days, 5 days into the block gives (432000 − 172800) / 259200
  // = 1, so the base grows by two steps; the first step already applies on the start day itself.
  const int64_t n = (seconds_in_block - start) / (interval_days * 86400);
  return base + value * (n + 1);
}

int64_t EffectiveFrequency(const ValveState& v, const BlockRecord& b) {
  return EffectiveValue(b.frequency, b.frequency_variation_active, b.frequency_variation_start,
                        b.frequency_variation_value, b.frequency_variation_interval,
                        v.seconds_in_block);
}

int64_t EffectiveInterval(const ValveState& v, const BlockRecord& b) {
  const int64_t f = EffectiveFrequency(v, b);
  if (f <= 0) return kNever;
  return std::max<int64_t>(f * 60, v.kind == kImmersion ? 600 : 300);
}

int64_t EffectiveDuration(const ValveState& v, const BlockRecord& b) {
  const int64_t d = EffectiveValue(b.duration, b.duration_variation_active,
                                   b.duration_variation_start, b.duration_variation_value,
                                   b.duration_variation_interval, v.seconds_in_block);
  return std::clamp<int64_t>(d, v.kind == kImmersion ? 5 : 2, 1800);
}

}  // namespace kelva::plant
