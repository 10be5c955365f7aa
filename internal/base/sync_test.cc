/*
 * Checks that WaitGroup::Wait returns only after every worker has called Done, and that SetWall
 * moves the wall clock without touching the steady one.
 */
#include "internal/base/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace kelva::base {
namespace {

TEST(WaitGroupTest, WaitReturnsWhenAllDone) {
  WaitGroup wg;
  std::atomic<int> finished{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // Add is called before each thread starts, so Wait cannot see a zero count while any worker is
    // still pending.
    wg.Add();
    threads.emplace_back([&] {
      finished++;
      wg.Done();
    });
  }
  wg.Wait();
  EXPECT_EQ(finished.load(), 8);
  EXPECT_EQ(wg.Count(), 0);
  for (auto& t : threads) t.join();
}

TEST(FakeClockTest, AdvanceMovesBothSetWallOnlyWall) {
  FakeClock c;
  const auto s0 = c.SteadyNow();
  c.Advance(std::chrono::seconds(5));
  EXPECT_EQ(c.SteadyNow() - s0, std::chrono::seconds(5));
  c.SetWall(std::chrono::system_clock::time_point{});
  EXPECT_EQ(c.Now().time_since_epoch().count(), 0);
  EXPECT_EQ(c.SteadyNow() - s0, std::chrono::seconds(5));
}

}  // namespace
}  // namespace kelva::base
