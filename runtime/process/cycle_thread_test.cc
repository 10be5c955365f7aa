#include "runtime/process/cycle_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace kelva::process {
namespace {

TEST(CycleThreadTest, OneCyclePerMonotonicSecondUntilStopped) {
  core::FakeClock clock(0, 0);  // its sleeps advance it at once
  std::atomic<int> cycles{0};
  std::atomic<int64_t> last_second{-1};
  std::atomic<bool> twice_in_a_second{false};
  CycleThread thread(clock, [&] {
    const int64_t s = clock.MonoMs() / 1000;
    if (s == last_second) twice_in_a_second = true;
    last_second = s;
    ++cycles;
  });
  ASSERT_EQ(thread.Start(), 0);
  while (cycles < 5) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(thread.Stop());
  const int after_stop = cycles;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(cycles, after_stop);
  EXPECT_FALSE(twice_in_a_second);
}

TEST(CycleThreadTest, StopWaitsForTheCycleInProgress) {
  core::SystemClock clock;
  std::atomic<bool> in_cycle{false};
  std::atomic<bool> entered{false};
  CycleThread thread(clock, [&] {
    in_cycle = true;
    entered = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    in_cycle = false;
  });
  ASSERT_EQ(thread.Start(), 0);
  while (!entered) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(thread.Stop());
  EXPECT_FALSE(in_cycle);
}

// A cycle that outlasts the limit is reported, never waited for silently:
// the caller must not free what the cycle uses (cropctlbasic then ends
// without closing the device).
TEST(CycleThreadTest, StopSaysWhenTheCycleDidNotEndInTime) {
  core::SystemClock clock;
  std::atomic<bool> entered{false};
  std::atomic<bool> leave{false};
  CycleThread thread(clock, [&] {
    entered = true;
    while (!leave) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  ASSERT_EQ(thread.Start(), 0);
  while (!entered) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_FALSE(thread.Stop(50));
  leave = true;
  EXPECT_TRUE(thread.Stop());
}

}  // namespace
}  // namespace kelva::process
