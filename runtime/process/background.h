// Work the main thread hands off so that its 1 ms push loop never waits on a
// database or a disk: the hourly valve log prune and the weekly reboot (its
// event, the file system sync and the reboot itself). One worker thread runs
// the jobs in the order they were posted, at normal (not real-time)
// priority, so it neither holds up the push loop nor the control cycle.
//
// Threading: Post is called by one thread (the main thread); it takes a lock
// only to queue the job and never waits for a job to run. The worker and
// what it needs outlive the Background object: destroying it lets the job
// that is running finish and drops the rest (the process is ending).
#pragma once

#include <functional>
#include <memory>

namespace kelva::process {

class Background {
 public:
  // Starts the worker; without one (the thread could not be created) Post
  // refuses every job.
  Background();
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  // Queues `job` for the worker. False when there is no worker: the caller
  // runs the job itself.
  bool Post(std::function<void()> job);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kelva::process
