// A client of a real kelva-updater-web for plant tests, driving it the way
// the front end does: bound operations over /api/call and the events of
// /api/events, with the per-run token. The program runs with a configuration
// folder of its own (removed at the end) in the caller's network namespace,
// or, given a namespace, inside that one while it listens on a socket opened
// here (the socket-passing convention), so a test can drive the program of a
// second PC.
//
// Threading: Call may be used from several threads at once; the event
// stream is read on a thread of its own. Destroying the client ends the
// program (SIGTERM) and that thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/model/model.h"

namespace kelva::app::testing {

struct ShellEvent {
  std::string channel;
  model::Json payload;
};

class ShellClient {
 public:
  // `program` is kelva-updater-web; `netnsRun`, when not empty, is the
  // command line (argv) that runs a program inside another namespace, the
  // program's path appended (e.g. {kelva-sim, --plant, P, pc, --second, --}).
  explicit ShellClient(const std::string& program, std::vector<std::string> netnsRun = {});
  ~ShellClient();
  ShellClient(const ShellClient&) = delete;
  ShellClient& operator=(const ShellClient&) = delete;

  // The program runs, answers and its event stream is open.
  bool ok() const { return ok_; }
  // Why not, when not.
  const std::string& problem() const { return problem_; }

  // The result of a bound operation; an answer with an error fails the test
  // (ADD_FAILURE) and gives null.
  model::Json Call(const std::string& name, model::Json args);
  // Starts a job with a Start operation; while the job slot is still held
  // by the previous job (its last event comes just before the slot is
  // freed) the start is tried again, for at most 10 seconds.
  std::string StartJob(const std::string& name, model::Json args, const std::string& busyText);

  // The events of a channel so far.
  std::vector<model::Json> Events(const std::string& channel) const;
  // Waits for the first event on `channel` at or after index `from` that
  // carries an outcome and returns it; null (and a test failure) after
  // `limit`.
  model::Json WaitOutcome(const std::string& channel, size_t from,
                          std::chrono::seconds limit = std::chrono::seconds(180));

 private:
  std::string Request(const std::string& method, const std::string& path, const std::string& body,
                      int timeoutMs);
  void ReadEvents(int fd);

  std::string dir_;
  pid_t pid_ = -1;
  int port_ = 0;
  std::string token_;
  bool ok_ = false;
  std::string problem_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ShellEvent> events_;  // guarded by mu_
  bool streamEnded_ = false;        // guarded by mu_
  int streamFd_ = -1;
  std::thread reader_;
};

}  // namespace kelva::app::testing
