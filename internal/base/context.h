// A cancellation and a deadline handed down to work that talks to the
// network: the caller's stop request and the latest moment the work may end.
// Work polls Done() between steps and caps each blocking wait at Left().
//
// Copyable and cheap; safe to use from the thread the work runs on while
// another thread requests the stop.
#pragma once

#include <algorithm>
#include <chrono>
#include <stop_token>
#include <string>

namespace kelva::base {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  Context() = default;  // never ends
  explicit Context(std::stop_token stop, Clock::time_point deadline = Clock::time_point::max())
      : stop_(std::move(stop)), deadline_(deadline) {}

  // The same cancellation with a deadline no later than now + d.
  Context WithTimeout(Clock::duration d) const {
    const auto now = Clock::now();
    Clock::time_point t = d >= deadline_ - now ? deadline_ : now + d;
    return Context(stop_, std::min(deadline_, t));
  }

  bool Done() const { return stop_.stop_requested() || Clock::now() >= deadline_; }
  // Why it ended: "context canceled" or "context deadline exceeded"; empty
  // while it runs.
  std::string Err() const {
    if (stop_.stop_requested()) return "context canceled";
    if (Clock::now() >= deadline_) return "context deadline exceeded";
    return "";
  }
  Clock::time_point Deadline() const { return deadline_; }
  // Time until the deadline, never negative.
  Clock::duration Left() const {
    const auto now = Clock::now();
    return deadline_ <= now ? Clock::duration::zero() : deadline_ - now;
  }
  const std::stop_token& Stop() const { return stop_; }

 private:
  std::stop_token stop_;
  Clock::time_point deadline_ = Clock::time_point::max();
};

}  // namespace kelva::base
