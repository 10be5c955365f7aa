// A controller for unit tests of the runtime install: its files in a
// MemorySession, a process table shown as /proc, and the commands the install
// and the health reader send, answered as a controller answers them:
//
//   /bin/kill [-9 ]PID    ends the process (one marked IgnoresTerm survives TERM)
//   /bin/mv -f A B        renames A over B
//   a launcher            runs only when it exists: starts the program at
//                         /usr/bin/cropctlbasic as a new process, which writes
//                         its RUNTIME_START (version from its marker, its PID;
//                         log.db is made when missing)
//   /usr/bin/sqlite3 ...  -version, SELECT 1, the reader's counts (Digital,
//                         AnalogOut, AnalogIn), the audit mark's two queries,
//                         the newest RUNTIME_START after an Id, .backup (makes
//                         the copy beside the backup's other files)
//   df -Pk ...            FreeBytes available
//   /bin/date ...         the controller's clock
//   anything else         exit 127
//
// OnRun, asked first, answers any command itself; OnStart is told of every
// process a launcher starts. FailWith is asked before each file operation
// ("open", "readdir", "readlink", "stat", "create", "mkdir", "remove",
// "write") with its path; an error it returns is the result.
//
// Not thread-safe; one test thread.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/configure/runtime_install.h"
#include "internal/remote/testing/memory_session.h"

namespace kelva::configure::testing {

// A program file for this build's runtime check (its ELF header), with a
// version marker and, when `audit`, the event-log marker.
std::string FakeProgram(const std::string& version, bool audit = true, const std::string& filler = "");

class FakeRuntimeHost : public RuntimeHost {
 public:
  // A running controller: /usr/bin/cropctlbasic 15.0.0 running as process
  // 812, /etc/init.d/runtime, sudo, sqlite3, test.db and log.db, 100 MiB free
  // under /usr/bin, a few other processes.
  FakeRuntimeHost();

  struct Process {
    std::string Exe;
    bool Deleted = false;
    bool IgnoresTerm = false;
  };
  remote::MemorySession files;
  std::map<int, Process> processes;
  int nextPID = 2000;
  int64_t freeBytes = 100 << 20;
  int64_t digital = 12, analogOut = 2, analogIn = 4;
  bool auditTable = true;
  // The event log's RUNTIME_START rows: Id → details JSON. Ids above 41.
  std::map<int64_t, std::string> audit;
  int64_t lastAuditID = 41;
  int64_t clock = 1714558272;  // the controller's clock, seconds
  // Modification times by path (what the install writes gets `clock`); 0
  // for the rest.
  std::map<std::string, int64_t> mtimes;

  std::function<std::optional<remote::Result>(const std::string& cmd)> OnRun;
  std::function<void(int pid)> OnStart;
  std::function<base::Error(const std::string& op, const std::string& path)> FailWith;

  // Every command, in order; every write, directory, create and removal as
  // "op path".
  std::vector<std::string> ran;
  std::vector<std::string> writes;
  // The most control runtimes that ran at once since construction.
  size_t mostRunning = 1;

  std::vector<int> RuntimePIDs() const;
  // Starts a process now, as a launcher would.
  int Start(const std::string& exe);
  bool Ran(const std::string& cmd) const;

  remote::Result Run(const std::string& cmd, std::chrono::nanoseconds limit, base::Error* err) override;
  base::Expected<std::unique_ptr<remote::FileReader>> Open(const std::string& path) override;
  base::Expected<std::vector<remote::FileInfo>> ReadDir(const std::string& path) override;
  base::Expected<std::string> ReadLink(const std::string& path) override;
  base::Expected<remote::FileInfo> Stat(const std::string& path) override;
  base::Error CreateExclusive(const std::string& path, const std::string& data, uint32_t perm) override;
  base::Error MkdirAll(const std::string& path) override;
  base::Expected<TimePoint> ModTime(const std::string& path) override;
  base::Error Remove(const std::string& path) override;
  base::Error WriteFile(const std::string& path, const std::string& data, uint32_t perm) override;

 private:
  base::Error Fault(const std::string& op, const std::string& path);
  std::optional<remote::Result> Builtin(const std::string& cmd);
  std::optional<remote::Result> SQLite(const std::string& cmd);
  void Stamp(const std::string& path);
};

}  // namespace kelva::configure::testing
