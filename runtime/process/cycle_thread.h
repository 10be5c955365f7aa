// The control cycle thread: a detached POSIX thread that runs one control
// cycle whenever the monotonic second has advanced (checked every 100 ms),
// until the main thread stops it. Stopping waits for the cycle in progress to
// end, so the bus device is never closed under a running cycle.
//
// Threading: Start and Stop are called by the main thread; the cycle
// function runs on the new thread only.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "runtime/core/clock.h"

namespace kelva::process {

class CycleThread {
 public:
  // The real-time priority the thread sets for itself (SCHED_FIFO), below
  // the main thread's push loop.
  static constexpr int kPriority = 10;

  CycleThread(core::Clock& clock, std::function<void()> cycle)
      : clock_(clock), cycle_(std::move(cycle)) {}
  CycleThread(const CycleThread&) = delete;
  CycleThread& operator=(const CycleThread&) = delete;

  // 0 when the thread runs; 1 when it could not be created, 2 when it could
  // not be detached (it then runs anyway and Stop still ends it).
  int Start();
  // Asks the thread to end and waits up to `limit_ms` for it; true when it
  // ended (or never started).
  bool Stop(int limit_ms = 5000);

 private:
  static void* Main(void* self);
  void Loop();

  core::Clock& clock_;
  std::function<void()> cycle_;
  std::atomic<bool> started_{false};
  std::atomic<bool> stop_{false};
  std::atomic<bool> ended_{false};
};

}  // namespace kelva::process
