#include "runtime/plant/lights.h"

#include <gtest/gtest.h>

namespace kelva::plant {
namespace {

std::vector<bus::AddressEntry> Outputs(int n) {
  std::vector<bus::AddressEntry> out(n);
  for (int i = 0; i < n; ++i) {
    out[i].module = 1;
    out[i].channel = i + 1;
  }
  return out;
}

std::vector<int32_t> States(const std::vector<LightOutput>& outputs) {
  std::vector<int32_t> states;
  for (const LightOutput& o : outputs) states.push_back(o.state);
  return states;
}

LightPoint Light(int channel, LightWindow w) {
  LightPoint lp;
  lp.id = channel;
  lp.active = 1;
  lp.output_module = 1;
  lp.output_channel = channel;
  lp.windows[1] = w;  // window 2
  return lp;
}

TEST(Lights, WindowsApplyFromOnUntilOffAndNeverAcrossMidnight) {
  const struct {
    LightWindow w;
    int minute;
    int want;
  } cases[] = {
      {{1, 6, 0, 18, 30}, 6 * 60, 2},
      {{1, 6, 0, 18, 30}, 18 * 60 + 29, 2},
      {{1, 6, 0, 18, 30}, 18 * 60 + 30, 0},
      {{1, 6, 0, 18, 30}, 5 * 60 + 59, 0},
      {{0, 6, 0, 18, 30}, 12 * 60, 0},      // window not active
      {{1, 22, 0, 6, 0}, 23 * 60, 0},       // 22:00-06:00 never applies
      {{1, 22, 0, 6, 0}, 1 * 60, 0},
      {{1, 8, 0, 8, 0}, 8 * 60, 0},         // empty window
      {{1, 0, 0, 24, 0}, 23 * 60 + 59, 2},  // off hour 24: to the end of the day
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.minute);
    EXPECT_EQ(ApplyingWindow(Light(1, c.w), c.minute), c.want);
  }
}

TEST(Lights, SwitchOnIsStaggeredAndSwitchOffIsImmediate) {
  const auto outputs = Outputs(4);
  const std::vector<LightPoint> lights = {Light(2, {1, 6, 0, 18, 0}), Light(4, {1, 6, 0, 18, 0})};
  std::vector<LightOutput> states;
  // Second 100: 100 % 4 == 0, neither index 1 nor 3 may switch on.
  EXPECT_TRUE(EvaluateLights(lights, outputs, 100, 7 * 60, states).empty());
  auto changes = EvaluateLights(lights, outputs, 101, 7 * 60, states);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].output_index, 1u);
  EXPECT_EQ(changes[0].window, 2);
  EvaluateLights(lights, outputs, 103, 7 * 60, states);
  EXPECT_EQ(States(states), (std::vector<int32_t>{0, 1, 0, 1}));
  // Lights that are on stay on in any second; at the window's end both go off.
  EXPECT_TRUE(EvaluateLights(lights, outputs, 104, 8 * 60, states).empty());
  EXPECT_EQ(EvaluateLights(lights, outputs, 104, 18 * 60, states).size(), 2u);
  EXPECT_EQ(States(states), (std::vector<int32_t>{0, 0, 0, 0}));
}

TEST(Lights, UnknownOutputsAndInactivePointsAreHandled) {
  const auto outputs = Outputs(2);
  LightPoint missing = Light(9, {1, 0, 0, 24, 0});  // not on the bus
  LightPoint off = Light(1, {1, 0, 0, 24, 0});
  std::vector<LightOutput> states = {{.state = 1, .light_id = 1}, {}};
  off.active = 0;
  const auto changes = EvaluateLights({missing, off}, outputs, 0, 600, states);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_FALSE(changes[0].on);
  EXPECT_EQ(changes[0].cause, LightCause::kInactive);
  EXPECT_EQ(states[0].state, 0);
}

// An output that no light point uses any more is off, whoever switched it
// on: the light point was deleted, or now drives another output.
TEST(Lights, OutputsNoLightPointUsesAreSwitchedOff) {
  const auto outputs = Outputs(4);
  LightPoint a = Light(1, {1, 0, 0, 24, 0});
  LightPoint b = Light(2, {1, 0, 0, 24, 0});
  a.name = "Shelf A";
  b.name = "Shelf B";
  std::vector<LightOutput> states;
  for (int64_t second = 0; second < 4; ++second) EvaluateLights({a, b}, outputs, second, 600, states);
  ASSERT_EQ(States(states), (std::vector<int32_t>{1, 1, 0, 0}));

  b.output_channel = 3;  // moved: its old output goes off, the new one comes on in its turn
  auto changes = EvaluateLights({a, b}, outputs, 4, 600, states);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].output_index, 1u);
  EXPECT_FALSE(changes[0].on);
  EXPECT_EQ(changes[0].cause, LightCause::kMoved);
  EXPECT_EQ(changes[0].light_id, 2);
  EXPECT_EQ(States(states), (std::vector<int32_t>{1, 0, 0, 0}));

  changes = EvaluateLights({b}, outputs, 6, 600, states);  // a deleted; b's turn
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_TRUE(changes[0].on);
  EXPECT_EQ(changes[0].output_index, 2u);
  EXPECT_EQ(changes[1].output_index, 0u);
  EXPECT_EQ(changes[1].cause, LightCause::kDeleted);
  EXPECT_EQ(changes[1].name, "Shelf A");
  EXPECT_EQ(States(states), (std::vector<int32_t>{0, 0, 1, 0}));
  EXPECT_TRUE(EvaluateLights({b}, outputs, 7, 600, states).empty());  // reported once
}

}  // namespace
}  // namespace kelva::plant
