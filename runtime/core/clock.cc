/*
 * Implements the real clock with clock_gettime and nanosleep. The fake clock is three
 * mutex-guarded counters that move only when SleepMs, Advance or StepWall is called.
 */
#include "runtime/core/clock.h"

#include <time.h>

// Wall times are 64-bit everywhere, past 2038 as well: on 32-bit ARM the
// build sets _TIME_BITS=64 (runtime/cmake/arm-linux-gnueabihf.cmake).
static_assert(sizeof(time_t) == 8, "time_t must be 64 bits (build with _TIME_BITS=64)");

namespace kelva::core {
namespace {
int64_t Read(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  // Nanoseconds are truncated to whole milliseconds: 5 s plus 999999999 ns gives 5999.
  return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}
}  // namespace

int64_t SystemClock::WallMs() { return Read(CLOCK_REALTIME); }
int64_t SystemClock::MonoMs() { return Read(CLOCK_MONOTONIC); }

void SystemClock::SleepMs(int ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  // When a signal interrupts the sleep, nanosleep writes the time still left into ts, so the loop
  // sleeps only the rest.
  while (nanosleep(&ts, &ts) != 0) {
  }
}

int64_t FakeClock::WallMs() {
  std::lock_guard lock(mu_);
  return wall_;
}
int64_t FakeClock::MonoMs() {
  std::lock_guard lock(mu_);
  return mono_;
}
void FakeClock::SleepMs(int ms) {
  std::lock_guard lock(mu_);
  wall_ += ms;
  mono_ += ms;
  ++sleeps_;
}
void FakeClock::Advance(int64_t ms) {
  std::lock_guard lock(mu_);
  wall_ += ms;
  mono_ += ms;
}
void FakeClock::StepWall(int64_t ms) {
  std::lock_guard lock(mu_);
  wall_ += ms;
}
int64_t FakeClock::sleeps() const {
  std::lock_guard lock(mu_);
  return sleeps_;
}

}  // namespace kelva::core
