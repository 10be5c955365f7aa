// The steps of the runtime install (runtime_install.h): what it learns
// before it changes anything, the preconditions, the backup, staging, the
// stop and start of runtimes, the watch and the event-log test. Each works
// on a RuntimeHost and returns its result; none sends events.
//
// Commands and their time limits:
//   df -Pk /usr/bin                                           15 s
//   <sqlite3> [-readonly ]/var/www/KELVA/log.db "<query>"     15 s
//   <sqlite3> <db> ".backup '<backup dir>/<name>'"            30 s
//   /bin/kill [-9 ]PID                                        15 s
//   /bin/mv -f /usr/bin/cropctlbasic.new /usr/bin/cropctlbasic 15 s
//   <launcher>                                                15 s
//
// Threading: as the install, one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/configure/health.h"
#include "internal/configure/runtime_install.h"
#include "internal/model/health.h"
#include "internal/model/runtime.h"
#include "internal/remote/client.h"

namespace kelva::configure {

using SleepFunc = std::function<void(std::chrono::nanoseconds)>;

inline constexpr std::chrono::seconds kRuntimeCommandLimit{15};
inline constexpr std::chrono::seconds kDatabaseBackupLimit{30};
// A stop pass looks again this many times, this long apart.
inline constexpr int kStopLooks = 20;
inline constexpr std::chrono::milliseconds kStopLookPause{500};

// The payload of a step's error whose sentence is for the user: the
// technical text for the event's Detail.
struct StepDetail {
  std::string Detail;
};

// Whether the path is one of the two launchers the install runs.
bool knownLauncher(const std::string& path);

// The event-log position before an install.
struct AuditMark {
  bool Taken = false;
  std::string SQLite;     // the sqlite3 command found on the controller
  bool ReadOnly = false;  // it must be run with -readonly
  int64_t LastID = 0;     // highest AuditEvent Id in log.db; 0 without the file or table
  bool operator==(const AuditMark&) const = default;
};

// What the install learns before it changes anything.
struct RuntimeSnapshot {
  model::HealthStatus Health;     // read at the start of the job
  std::vector<procEntry> Running;  // the control runtimes running now
  std::string Launcher;           // Health.Autostart.Path when it is a known launcher, else empty
  AuditMark Mark;                 // taken only for an audit-capable new build
};

// The manifest.json of a runtime backup.
struct runtimeManifest {
  std::string Created;  // job start, UTC, "2024-05-01T10:20:30Z"
  std::string Updater;
  std::string From;     // version replaced; empty without a marker
  std::string FromSHA;  // digest of the saved previous program
  std::string To;
  std::string ToSHA;
  std::string Source;   // left out when empty
  int PID = 0;          // left out when 0: the runtime that ran, when exactly one did
  std::string Databases;
  bool operator==(const runtimeManifest&) const = default;
};

// Two-space indented JSON, keys "created", "updater", "from", "fromSha256",
// "to", "toSha256", "source", "pid", "databases", and a line feed. Bytes that
// are not UTF-8 become U+FFFD.
std::string encodeRuntimeManifest(const runtimeManifest& m);

// "/root/kelva-deploy/YYYYMMDDhhmmss" for the job's start in UTC.
std::string runtimeBackupDir(TimePoint started);

// The error's text when there is one, else "exit N <stderr> <stdout>"
// trimmed of white space at both ends.
std::string resultDetail(const remote::Result& r, const base::Error& err);

// The control runtimes among the processes (scanProc of the whole list, with
// a deadline 15 s from now): every entry whose executable's base name holds
// "cropctl". A list that was not read whole fails: a runtime may be in the
// part that was not read.
base::Expected<std::vector<procEntry>> runningRuntimes(RuntimeHost& host);

// The health at `now`, the running runtimes and the launcher. Fails only when
// the runtimes cannot be listed.
base::Expected<RuntimeSnapshot> snapshotRuntime(RuntimeHost& host, TimePoint now);

// Why the install may not run, or an empty Text when it may. Detail holds
// what a failed df said.
struct Refusal {
  std::string Text;
  std::string Detail;
};
Refusal runtimeReason(RuntimeHost& host, const RuntimeSnapshot& snap, const model::RuntimeInfo& info,
                      bool reinstall);

// A usable sqlite3 (findSQLite), tested on test.db, else on log.db, else on
// ":memory:": never on a database file that does not exist, which sqlite3
// would create.
SQLiteCommand findDatabaseSQLite(RuntimeHost& host);

// The event-log position. Errors: "Could not run sqlite3 to read the event
// log." and "Could not read the event log in log.db." (with a StepDetail:
// what the command said).
base::Expected<AuditMark> readAuditMark(RuntimeHost& host);

// Writes the backup: the folders (0700), the previous program (0755), the
// databases through sqlite3 .backup when there is a sqlite3, manifest.json
// (0600) last. The first error ends it.
base::Error writeRuntimeBackup(RuntimeHost& host, const std::string& dir, const std::string& previous,
                               const RuntimeSnapshot& snap, const model::RuntimeInfo& info,
                               const std::string& updater, TimePoint started);

// Reads a file whole: at most `limit` bytes, and the count read must equal
// the size Stat reported ("%s changed while it was being read").
base::Expected<std::string> readWholeFile(procFS& fs, const std::string& path, int64_t limit);

// Writes `program` to /usr/bin/cropctlbasic.new (0755), reads it back and
// compares its digest with `sha256` ("the copy on the controller differs
// from the one sent"). Leaves the staged file in place either way.
base::Error stageRuntime(RuntimeHost& host, const std::string& program, const std::string& sha256);

// Runs /bin/mv -f /usr/bin/cropctlbasic.new /usr/bin/cropctlbasic; a failure
// to run or a non-zero exit fails, with resultDetail in *detail.
base::Error moveStagedRuntime(RuntimeHost& host, std::string* detail);

// Stops every running runtime: TERM, then KILL, each followed by up to 20
// looks 500 ms apart. Only a listing that succeeded and shows no runtime ends
// a pass; a listing that failed never counts as stopped, and the next pass
// signals the processes of the last listing that succeeded. Fails with the
// first listing's error, or "%d runtime(s) still running after SIGKILL", or
// "the runtimes could not be listed after SIGKILL: " + the listing's error.
base::Error stopRuntimes(RuntimeHost& host, const SleepFunc& sleep);

// Runs one of the two known launchers without arguments ("no known launcher"
// for any other path); a failure to run or a non-zero exit gives resultDetail.
base::Error startRuntime(RuntimeHost& host, const std::string& launcher);

// Watches the new runtime: a listing now and every `poll` until `watch` has
// passed, then the final test (version on disk, address counts, and the
// start in the event log when a mark was taken). Returns the problem, or
// empty when there is none. `now` is the job's start, for the health read.
std::string checkRuntime(RuntimeHost& host, const std::string& version, const RuntimeSnapshot& snap,
                         std::chrono::nanoseconds watch, std::chrono::nanoseconds poll,
                         const SleepFunc& sleep, TimePoint now);

// The newest RUNTIME_START after the mark must carry `version` and `pid`.
// Returns the problem, or empty.
std::string checkAuditStart(RuntimeHost& host, const AuditMark& mark, const std::string& version, int pid);

}  // namespace kelva::configure
