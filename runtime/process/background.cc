#include "runtime/process/background.h"

#include <pthread.h>
#include <sched.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace kelva::process {

struct Background::State {
  std::mutex mu;
  std::condition_variable wake;
  std::deque<std::function<void()>> jobs;  // guarded by mu
  bool stop = false;                       // guarded by mu
};

namespace {

void Work(const std::shared_ptr<Background::State>& state) {
  // Created by a real-time thread, the worker would inherit its policy and
  // priority; database work belongs below every real-time thread.
  sched_param normal{};
  pthread_setschedparam(pthread_self(), SCHED_OTHER, &normal);
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(state->mu);
      state->wake.wait(lock, [&] { return state->stop || !state->jobs.empty(); });
      if (state->stop) return;
      job = std::move(state->jobs.front());
      state->jobs.pop_front();
    }
    job();
  }
}

}  // namespace

Background::Background() {
  auto state = std::make_shared<State>();
  try {
    std::thread(Work, state).detach();
    state_ = std::move(state);
  } catch (const std::system_error&) {
    // No worker: Post refuses, the caller runs its jobs itself.
  }
}

Background::~Background() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mu);
    state_->stop = true;
  }
  state_->wake.notify_one();
}

bool Background::Post(std::function<void()> job) {
  if (!state_) return false;
  {
    std::lock_guard lock(state_->mu);
    state_->jobs.push_back(std::move(job));
  }
  state_->wake.notify_one();
  return true;
}

}  // namespace kelva::process
