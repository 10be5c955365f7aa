// Drives the real browser shell (kelva-updater-web) from a plant test the way
// the page does: bound calls over HTTP, the event stream, answers to dialogs.
// The shell runs in the simulated PC's network namespace (where plant tests
// run) or, with `secondPC`, in the second PC's (`kelva-sim pc --second`); it
// listens on a socket this process opens on its own loopback and hands over
// (LISTEN_FDS), so both shells are reached from the test.
//
// Each shell gets a configuration folder of its own (its pinned host keys
// start empty). The destructor stops the shell and the event reader.
// Thread-safe: calls, waits and answers may come from several threads.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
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

class ShellDriver {
 public:
  struct Options {
    bool secondPC = false;
    std::vector<std::string> env;  // "NAME=value" added to the shell's environment
  };
  // Starts the shell at `program` and opens its event stream. Fails the
  // current test (and returns null) when it does not come up within 15 s.
  static std::unique_ptr<ShellDriver> Start(const std::string& program, const Options& options);
  ~ShellDriver();

  // One bound call: the whole answer, {"result": ...} or {"error": "..."}.
  model::Json Call(const std::string& name, const model::Json& args);
  // The first event on `channel` that `match` accepts, among the events from
  // number `from` on (Mark); null JSON when none came within the limit.
  model::Json WaitEvent(const std::string& channel, const std::function<bool(const model::Json&)>& match,
                        std::chrono::seconds limit, size_t from = 0);
  // The number of events received so far (of every channel).
  size_t Mark() const;
  // The events of one channel so far.
  std::vector<model::Json> Events(const std::string& channel) const;
  // Answers a dialog ("shell:save", "shell:question") by its id.
  void Answer(int64_t id, const std::string& answer);

  const std::string& configDir() const { return dir_; }

 private:
  ShellDriver() = default;
  void ReadEvents();
  std::string Post(const std::string& path, const std::string& body);

  pid_t pid_ = -1;
  std::string dir_;
  std::string origin_, token_;
  std::thread reader_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ShellEvent> events_;  // guarded by mu_
  bool streaming_ = false;          // guarded by mu_: the stream has answered
  std::string pending_;             // guarded by mu_: the stream's unparsed tail
};

}  // namespace kelva::app::testing
