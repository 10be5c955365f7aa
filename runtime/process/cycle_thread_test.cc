#include "runtime/process/cycle_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace kelva::process {
namespace {

// A fake clock whose sleeps also take a millisecond of real time. A clock
// whose sleeps return at once would let Stop's wait run out before the cycle
// thread was even scheduled again on a busy (or emulated) machine.
class TickingClock final : public core::Clock {
 public:
  int64_t WallMs() override { return fake_.WallMs(); }
  int64_t MonoMs() override { return fake_.MonoMs(); }
  void SleepMs(int ms) override {
    fake_.SleepMs(ms);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

 private:
  core::FakeClock fake_{0, 0};
};

TEST(CycleThreadTest, OneCyclePerMonotonicSecondUntilStopped) {
  TickingClock clock;
  std::atomic<int> cycles{0};
  std::atomic<int64_t> last_second{-1};
  std::atomic<bool> twice_in_a_second{false};
  std::atomic<bool> stopping{false};
  CycleThread thread(clock, [&] {
    const int64_t s = clock.MonoMs() / 1000;
    // Once Stop waits, its sleeps move the clock too, so the second read
    // here may no longer be the one the thread saw; judge only before.
    if (!stopping) {
      if (s == last_second) twice_in_a_second = true;
      last_second = s;
    }
    ++cycles;
  });
  ASSERT_EQ(thread.Start(), 0);
  while (cycles < 5) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  stopping = true;
  // A minute of the clock's time is at least 6 s of real time.
  ASSERT_TRUE(thread.Stop(60000));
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
