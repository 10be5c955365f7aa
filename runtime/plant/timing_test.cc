/*
 * Checks the effective timing functions against hand-worked cases: the per-kind floors and the
 * 1800 s ceiling, the day-by-day frequency steps and the two switches that turn them off, and that
 * day products stay in 64 bits.
 */
#include "runtime/plant/timing.h"

#include <gtest/gtest.h>

namespace kelva::plant {
namespace {

// Builds a valve with only kind and seconds_in_block set; every block field comes from the
// BlockRecord passed separately.
ValveState Valve(int32_t kind, int32_t seconds_in_block = 0) {
  ValveState v;
  v.kind = kind;
  v.seconds_in_block = seconds_in_block;
  return v;
}

TEST(Timing, IntervalAndDurationBounds) {
  const struct {
    int32_t kind, frequency, duration;
    int64_t interval, open_s;
  } cases[] = {
      {kImmersion, 3, 60, 600, 60},        // 3 minutes: at least 600 s
      {kImmersion, 30, 1, 1800, 5},
      {kVentilation, 3, 1, 300, 2},        // ventilation: 300 s and 2 s minimum
      {kVentilation, 10, 4000, 600, 1800}, // at most 1800 s
      {kImmersion, 0, 60, kNever, 60},     // frequency 0: never on schedule
      {kVentilation, -5, 60, kNever, 60},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.kind << " " << c.frequency << " " << c.duration);
    BlockRecord b;
    b.frequency = c.frequency;
    b.duration = c.duration;
    EXPECT_EQ(EffectiveInterval(Valve(c.kind), b), c.interval);
    EXPECT_EQ(EffectiveDuration(Valve(c.kind), b), c.open_s);
  }
}

TEST(Timing, FrequencyStepsUpFromItsStartDay) {
  BlockRecord b;
  b.frequency = 20;
  b.frequency_variation_active = 1;
  b.frequency_variation_start = 2;
  b.frequency_variation_value = 1;
  b.frequency_variation_interval = 3;
  // Start day 2, one step every 3 days: 20 before day 2, 21 through day 4, 22 from day 5 and 23
  // from day 8; one second before a boundary still gives the lower value.
  const struct {
    int64_t seconds;
    int64_t minutes;
  } cases[] = {{0, 20},          {2 * 86400 - 1, 20}, {2 * 86400, 21},
               {5 * 86400 - 1, 21}, {5 * 86400, 22},  {8 * 86400, 23}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(EffectiveFrequency(Valve(kImmersion, static_cast<int32_t>(c.seconds)), b), c.minutes);
  }
  b.frequency_variation_interval = 0;  // no divisor: the variation is off
  EXPECT_EQ(EffectiveFrequency(Valve(kImmersion, 10 * 86400), b), 20);
  b.frequency_variation_interval = 3;
  b.frequency_variation_active = 0;
  EXPECT_EQ(EffectiveFrequency(Valve(kImmersion, 10 * 86400), b), 20);
}

// A start of 30,000 days is 2,592,000,000 s; 60,000 days in gives n = 1, so 10 + 5 × 2 = 20.
TEST(Timing, DayProductsDoNotOverflow) {
  // 30,000 days × 86400 does not fit in 32 bits.
  EXPECT_EQ(EffectiveValue(10, 1, 30'000, 5, 30'000, int64_t{60'000} * 86400), 20);
}

}  // namespace
}  // namespace kelva::plant
