#include "runtime/process/background.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace kelva::process {
namespace {

// Posting never waits for a job: a job that blocks holds up only the jobs
// behind it, which then run in order on the worker, not on the poster.
TEST(Background, PostReturnsAtOnceAndJobsRunInOrderOnTheWorker) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::vector<int> done;
  std::vector<std::thread::id> threads;
  Background background;
  auto job = [&](int n, bool block) {
    return [&, n, block] {
      std::unique_lock lock(mu);
      if (block) cv.wait(lock, [&] { return release; });
      done.push_back(n);
      threads.push_back(std::this_thread::get_id());
      cv.notify_all();
    };
  };
  ASSERT_TRUE(background.Post(job(1, true)));
  ASSERT_TRUE(background.Post(job(2, false)));
  ASSERT_TRUE(background.Post(job(3, false)));
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(done.empty());  // the first job still blocks; Post has returned
    release = true;
  }
  cv.notify_all();
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return done.size() == 3; });
  EXPECT_EQ(done, (std::vector<int>{1, 2, 3}));
  for (const auto& id : threads) EXPECT_NE(id, std::this_thread::get_id());
}

}  // namespace
}  // namespace kelva::process
