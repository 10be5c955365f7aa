// A Device for unit tests of configuration jobs: the controller's files in a
// MemorySession, its clock as a settable time, commands answered by a
// function the test gives, a fixed settings read, and a log of every call.
// Writes, directory creations and removals go through the same whitelist as
// the real device, so a job that writes outside it fails here as it would on
// a controller.
//
// Faults: FailWith is asked before each operation with its name ("create",
// "mkdir", "modtime", "read", "readwhole", "readlink", "remove", "write") and
// the path; an error it returns is the operation's result and nothing
// happens.
//
// Not thread-safe: one test thread, like the real device.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/configure/device.h"
#include "internal/remote/testing/memory_session.h"

namespace kelva::configure::testing {

class FakeDevice : public Device {
 public:
  FakeDevice();

  // The controller's files. Set them up (AddFile, AddSymlink) and inspect
  // them (Content, ModeOf) directly.
  remote::MemorySession files;
  // The controller's clock: every write stamps the file with it, and the
  // default answer to "/bin/date +%s" and "/bin/date -u +%s" is it.
  TimePoint clock = TimePoint(std::chrono::seconds(1714558272));  // 2024-05-01 10:11:12 UTC
  // Answers Run when set and it returns a value; otherwise the date commands
  // above are answered from `clock` and anything else fails with "unexpected
  // command".
  std::function<std::optional<RunResult>(const std::string& command,
                                         std::chrono::nanoseconds timeout)>
      OnRun;
  // What Status returns.
  model::ConfigStatus status;
  std::function<base::Error(const std::string& op, const std::string& path)> FailWith;

  // Every call as "op path" ("run <command>" for Run, "status" for Status).
  std::vector<std::string> calls;

  // Sets a file's modification time.
  void SetModTime(const std::string& path, TimePoint t) { mtimes_[path] = t; }

  base::Error CreateExclusive(const std::string& path, const std::string& data,
                              uint32_t perm) override;
  base::Error MkdirAll(const std::string& path) override;
  base::Expected<TimePoint> ModTime(const std::string& path) override;
  base::Expected<std::string> ReadFile(const std::string& path) override;
  base::Expected<std::string> ReadWhole(const std::string& path) override;
  base::Expected<std::string> ReadLink(const std::string& path) override;
  base::Error Remove(const std::string& path) override;
  RunResult Run(const std::string& command, std::chrono::nanoseconds timeout) override;
  model::ConfigStatus Status(TimePoint now) override;
  base::Error WriteFile(const std::string& path, const std::string& data, uint32_t perm) override;

 private:
  base::Error Fault(const std::string& op, const std::string& path);
  base::Error Write(const std::string& path, const std::string& data, uint32_t perm, bool exclusive);
  std::map<std::string, TimePoint> mtimes_;
};

}  // namespace kelva::configure::testing
