/*
 * Implements the wait group, the real thread starter and the two clocks. Every WaitGroup and
 * FakeClock member that reads or writes state takes that object's mutex, so they may be shared
 * across threads. Wait sleeps on the condition variable until an Add brings the count to zero.
 */
#include "internal/base/sync.h"

#include <cstdlib>
#include <system_error>

namespace kelva::base {

void WaitGroup::Add(int64_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  count_ += n;
  // A negative count means more Done calls than Add calls, so the process stops here instead of
  // letting waiters run on.
  if (count_ < 0) std::abort();
  // Wakes every waiter. Each one rechecks the count under the lock, so an Add that lands before
  // they run keeps them waiting.
  if (count_ == 0) cv_.notify_all();
}

void WaitGroup::Wait() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return count_ == 0; });
}

int64_t WaitGroup::Count() {
  std::lock_guard<std::mutex> lock(mu_);
  return count_;
}

Expected<std::jthread> StartThread(std::function<void()> fn) {
  try {
    // The jthread constructor throws std::system_error when no thread can be had; the catch below
    // turns that into an Error value.
    return std::jthread(std::move(fn));
  } catch (const std::system_error& e) {
    return Error(std::string("could not start a thread: ") + e.what());
  }
}

namespace {
class RealClock : public Clock {
 public:
  std::chrono::system_clock::time_point Now() const override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point SteadyNow() const override { return std::chrono::steady_clock::now(); }
};
}  // namespace

const Clock& Clock::Real() {
  // Built once on first use, with thread-safe static initialisation, and shared by every caller.
  static const RealClock clock;
  return clock;
}

FakeClock::FakeClock(std::chrono::system_clock::time_point start) : wall_(start) {}

std::chrono::system_clock::time_point FakeClock::Now() const {
  std::lock_guard<std::mutex> lock(mu_);
  return wall_;
}

std::chrono::steady_clock::time_point FakeClock::SteadyNow() const {
  std::lock_guard<std::mutex> lock(mu_);
  return steady_;
}

void FakeClock::Advance(std::chrono::nanoseconds d) {
  std::lock_guard<std::mutex> lock(mu_);
  // The span is cast to each clock's own tick, and any part finer than that tick is dropped toward
  // zero.
  wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  steady_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
}

void FakeClock::SetWall(std::chrono::system_clock::time_point t) {
  std::lock_guard<std::mutex> lock(mu_);
  wall_ = t;
}

}  // namespace kelva::base
