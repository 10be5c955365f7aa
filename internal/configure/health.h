// The runtime health reader: whether the control runtime (cropctlbasic) is
// alive and able to work on a controller, read with a fixed set of read-only
// commands and file reads into one model::HealthStatus. Nothing on the
// controller is changed. The findings drawn from the record are in
// health_findings.h; the SSH side (sign-in, file session) in health_ssh.h.
//
// The process scan (scanProc, matches) and the sqlite3 finder (findSQLite)
// are shared with the runtime install, which recognises runtime processes
// and copies the databases with them.
//
// Threading: a Health is used by one read at a time. scanProc runs six
// workers that take turns on the one file session (every call they make goes
// through one lock), so any procFS may be passed.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/sync.h"
#include "internal/model/health.h"
#include "internal/remote/client.h"
#include "internal/remote/sftp.h"

namespace kelva::configure {

// The file access the process scan needs. Errors as remote::FileSession's
// (remote::FileMissing tells a missing file).
class procFS {
 public:
  virtual ~procFS() = default;
  virtual base::Expected<std::unique_ptr<remote::FileReader>> Open(const std::string& path) = 0;
  virtual base::Expected<std::vector<remote::FileInfo>> ReadDir(const std::string& path) = 0;
  virtual base::Expected<std::string> ReadLink(const std::string& path) = 0;
  virtual base::Expected<remote::FileInfo> Stat(const std::string& path) = 0;  // follows links
};

// What the reader needs of a controller connection: procFS plus commands.
class Health : public procFS {
 public:
  // As remote::RunTimeout: an exit status (also non-zero) is no error.
  virtual remote::Result Run(const std::string& cmd, std::chrono::nanoseconds limit, base::Error* err) = 0;
};

// procFS over a file session. Not thread-safe (the session is not).
class sftpFS : public procFS {
 public:
  explicit sftpFS(remote::FileSession& session) : s_(session) {}
  base::Expected<std::unique_ptr<remote::FileReader>> Open(const std::string& path) override;
  base::Expected<std::vector<remote::FileInfo>> ReadDir(const std::string& path) override;
  base::Expected<std::string> ReadLink(const std::string& path) override;
  base::Expected<remote::FileInfo> Stat(const std::string& path) override;

 private:
  remote::FileSession& s_;
};

// Health over one connection: commands through `runner` (remote::Client),
// files through `session` (its SFTP session). Both must outlive it.
class sshHealth : public Health {
 public:
  sshHealth(remote::CommandRunner& runner, remote::FileSession& session) : runner_(runner), fs_(session) {}
  remote::Result Run(const std::string& cmd, std::chrono::nanoseconds limit, base::Error* err) override;
  base::Expected<std::unique_ptr<remote::FileReader>> Open(const std::string& path) override { return fs_.Open(path); }
  base::Expected<std::vector<remote::FileInfo>> ReadDir(const std::string& path) override {
    return fs_.ReadDir(path);
  }
  base::Expected<std::string> ReadLink(const std::string& path) override { return fs_.ReadLink(path); }
  base::Expected<remote::FileInfo> Stat(const std::string& path) override { return fs_.Stat(path); }

 private:
  remote::CommandRunner& runner_;
  sftpFS fs_;
};

// Time limits of the reader's commands.
inline constexpr std::chrono::seconds kHealthCommandLimit{15};
inline constexpr std::chrono::seconds kIntegrityCheckLimit{30};
// How long the process scan hands out work.
inline constexpr std::chrono::seconds kProcScanLimit{15};
// At most this many processes are read.
inline constexpr size_t kMaxProcesses = 512;

// The control runtime's program paths, in the order they are examined.
inline constexpr std::string_view kRuntimePrograms[] = {"/usr/bin/cropctlbasic", "/usr/bin/cropctl"};
// Matches both programs.
inline constexpr std::string_view kRuntimePattern = "cropctl";
// WAGO PLC runtimes, which hold the terminal bus when they run.
inline constexpr std::string_view kPLCPatterns[] = {"plclinux_rt", "codesyscontrol", "codesys3", "codesys",
                                                    "plcload"};

// One process of the process list.
struct procEntry {
  int PID = 0;
  std::string Exe;       // executable path, " (deleted)" removed
  bool Deleted = false;  // the link read "... (deleted)": replaced or removed since it started
  bool operator==(const procEntry&) const = default;
};

// How much of /proc a scan must read.
enum class ScanMode {
  // What could be read: the first 512 processes, an unreadable link skipped,
  // the entries read by the deadline (the health reader's picture).
  Partial,
  // Every process or a failure: a link that could not be read for another
  // reason than its process being gone, or a deadline passed before every
  // process was read, fails the scan. The install's stop decides on it.
  Whole,
};

// Lists /proc: names that are whole numbers above 0 are processes. Fails when
// the listing fails, or with "does not exist" when it holds no process. Six
// workers read each process's "exe" link; an empty link, or one of a process
// that is gone, gives no entry; handing out stops once `clock` has passed
// `deadline`. Entries are returned sorted by PID. See ScanMode for the rest.
base::Expected<std::vector<procEntry>> scanProc(procFS& fs, std::chrono::steady_clock::time_point deadline,
                                                const base::Clock& clock = base::Clock::Real(),
                                                ScanMode mode = ScanMode::Partial);

// The first pattern that occurs in the lower-cased last element of the
// entry's executable path (trailing slashes removed; "/" when only slashes
// remain, "." for an empty path); empty when none does.
std::string matches(const procEntry& entry, const std::string_view* patterns, size_t count);
template <size_t N>
std::string matches(const procEntry& entry, const std::string_view (&patterns)[N]) {
  return matches(entry, patterns, N);
}
std::string matches(const procEntry& entry, std::string_view pattern);

// Whole seconds a process has run, from the kernel's counters
// (/proc/uptime and the start time in /proc/PID/stat, in clock ticks of
// 1/100 s as Linux reports them to programs): independent of any wall
// clock, so a skewed controller clock does not shift it. 0 when unknown.
int64_t processUpSecs(procFS& fs, int pid);

// A usable sqlite3 on the controller.
struct SQLiteCommand {
  std::string Command;    // "/usr/bin/sqlite3", "/bin/sqlite3" or "sqlite3"
  bool Readonly = false;  // it accepts -readonly
  bool Found = false;
};
// Tries the candidates in order; the first that runs at all is tested with
// SELECT 1 on test.db, first with -readonly, then without; if neither works
// there is none (later candidates are not tried).
SQLiteCommand findSQLite(Health& h);
// The same, tested on `db` instead of test.db: a database file that exists,
// or ":memory:" (sqlite3 without -readonly creates a file that is missing).
SQLiteCommand findSQLite(Health& h, std::string_view db);
// `<sqlite3> [-readonly ]<db> "<sql>"`; the SQL must not contain a double quote.
std::string sqliteCommandLine(const SQLiteCommand& sq, std::string_view db, std::string_view sql);

// Reads the health of the controller behind `h` at the PC's time `now`.
// Never fails: a step that fails leaves its fields at their start values
// (Process.State, Autostart.State and .Sudo "unknown"; every count -1;
// FreeBytes -1; SQLite "unknown"; Check "unknown"; database Size -1). Host is
// left empty for the caller.
model::HealthStatus ReadHealth(Health& h, std::chrono::system_clock::time_point now,
                               const base::Clock& clock = base::Clock::Real());

}  // namespace kelva::configure
