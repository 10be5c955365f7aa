// The runtime's view of time: the wall clock (which operators and NTP may
// step) and the monotonic clock (which drives every schedule), plus the short
// sleeps of the retry rules. Code that computes with "now" or sleeps takes a
// Clock& so tests can run hours of cycles without waiting.
#pragma once

#include <cstdint>
#include <mutex>

namespace kelva::core {

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock time in milliseconds since the epoch.
  virtual int64_t WallMs() = 0;
  // Monotonic time in milliseconds (arbitrary origin, never goes back).
  virtual int64_t MonoMs() = 0;
  virtual void SleepMs(int ms) = 0;
};

// The process's real clocks. Thread-safe.
class SystemClock final : public Clock {
 public:
  int64_t WallMs() override;
  int64_t MonoMs() override;
  void SleepMs(int ms) override;
};

// A clock moved by hand. SleepMs advances both clocks and returns at once.
// Thread-safe.
class FakeClock final : public Clock {
 public:
  FakeClock(int64_t wall_ms, int64_t mono_ms) : wall_(wall_ms), mono_(mono_ms) {}
  int64_t WallMs() override;
  int64_t MonoMs() override;
  void SleepMs(int ms) override;
  // Moves both clocks forward.
  void Advance(int64_t ms);
  // Steps the wall clock only (as an operator or NTP would).
  void StepWall(int64_t ms);
  int64_t sleeps() const;

 private:
  mutable std::mutex mu_;
  int64_t wall_;   // guarded by mu_
  int64_t mono_;   // guarded by mu_
  int64_t sleeps_ = 0;  // guarded by mu_
};

}  // namespace kelva::core
