// Small concurrency helpers: a wait group, starting threads as a seam, and
// an injectable clock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "internal/base/error.h"

namespace kelva::base {

// Counts running work; Wait blocks until the count is zero. Add may be called
// from any thread; the count never goes below zero (a Done without an Add is
// a bug and aborts).
class WaitGroup {
 public:
  void Add(int64_t n = 1);
  void Done() { Add(-1); }
  void Wait();
  int64_t Count();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t count_ = 0;  // guarded by mu_
};

// Starts a thread running `fn`. The system may have no thread to give
// (std::thread throws std::system_error then): that is an error the caller
// undoes its work for and reports, never an exception. Code that starts
// threads takes a ThreadStarter so tests can refuse them.
using ThreadStarter = std::function<Expected<std::jthread>(std::function<void()> fn)>;
// The real one; its error reads "could not start a thread: <reason>".
Expected<std::jthread> StartThread(std::function<void()> fn);

// The wall clock as a seam: code that computes with "now" takes a Clock so
// tests can move time without sleeping.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point Now() const = 0;
  virtual std::chrono::steady_clock::time_point SteadyNow() const = 0;
  static const Clock& Real();
};

// A clock that only moves when told to. Thread-safe.
class FakeClock : public Clock {
 public:
  explicit FakeClock(std::chrono::system_clock::time_point start = std::chrono::system_clock::time_point{});
  std::chrono::system_clock::time_point Now() const override;
  std::chrono::steady_clock::time_point SteadyNow() const override;
  void Advance(std::chrono::nanoseconds d);
  // Sets the wall clock only (the steady clock never goes back).
  void SetWall(std::chrono::system_clock::time_point t);

 private:
  mutable std::mutex mu_;
  std::chrono::system_clock::time_point wall_;   // guarded by mu_
  std::chrono::steady_clock::time_point steady_;  // guarded by mu_
};

}  // namespace kelva::base
