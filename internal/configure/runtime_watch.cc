// The watch of a newly started runtime and the test of its start in the
// event log.
#include <string_view>

#include "internal/base/format.h"
#include "internal/configure/runtime_steps.h"
#include "internal/model/model.h"

namespace kelva::configure {
namespace {

// Watches a freshly started control runtime, then checks what it left behind. checkRuntime lists
// the runtimes again and again. It allows for a slow start only until the runtime is first seen,
// and after that requires exactly one process, the new program, with a PID that never changes.
// When the watch ends it reads the health once and compares the version and the address counts
// with the snapshot. When the snapshot holds an event-log mark, checkAuditStart then queries
// log.db, through the sqlite3 command stored in that mark, for the newest start record past it.
constexpr char kLogDB[] = "/var/www/KELVA/log.db";

// A launcher that starts the runtime in the background returns before the
// program runs: until the new runtime is first seen, the watch looks again
// every 500 ms for up to 5 s before it says the runtime stopped.
constexpr int kStartLooks = 10;
constexpr std::chrono::milliseconds kStartPause{500};

// Truncates toward zero, so 4.9 s prints as "4".
std::string WholeSeconds(std::chrono::nanoseconds d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// Builds one part of the address-table message, for example "digital 12 → 14".
std::string Change(const char* name, int64_t before, int64_t after) {
  return std::string(name) + " " + std::to_string(before) + " → " + std::to_string(after);
}

}  // namespace

std::string checkRuntime(RuntimeHost& host, const std::string& version, const RuntimeSnapshot& snap,
                         std::chrono::nanoseconds watch, std::chrono::nanoseconds poll,
                         const SleepFunc& sleep, TimePoint now) {
  // A sum of the pauses slept, not a clock reading; it includes the start looks, so they count
  // against `watch`.
  std::chrono::nanoseconds elapsed{0};
  // Stays 0 until the runtime has been seen once; after that it holds the PID that every later
  // listing must show.
  int first = 0;
  int startLooks = 0;
  for (;;) {
    auto running = runningRuntimes(host);
    if (!running) return "Could not list the running processes. " + running.error().message();
    // Only before the first sighting does an empty listing get another look: 10 looks of 500 ms
    // give up to 5 s, after which an empty listing falls through and is reported as a stop.
    if (running->empty() && first == 0 && startLooks < kStartLooks) {
      ++startLooks;
      sleep(kStartPause);
      elapsed += kStartPause;
      continue;
    }
    if (running->empty()) return "The new runtime stopped by itself within " + WholeSeconds(elapsed) + " s.";
    if (running->size() > 1) return std::to_string(running->size()) + " runtimes are running.";
    const procEntry& e = running->front();
    if (e.Exe != kRuntimePath || e.Deleted) return "The running process is not the new /usr/bin/cropctlbasic.";
    // A different PID after the first sighting means the process was replaced, even when the
    // replacement is again the new program.
    if (first != 0 && e.PID != first) return "The new runtime restarted during the check.";
    first = e.PID;
    // The test follows the listing, so a watch of 10 s with a poll of 2 s lists at 0, 2, 4, 6, 8
    // and 10 s: six listings, the last one at the deadline.
    if (elapsed >= watch) break;
    sleep(poll);
    elapsed += poll;
  }

  // The health is read at the job start plus the time slept, which is the moment of the last
  // listing.
  model::HealthStatus after =
      ReadHealth(host, now + std::chrono::duration_cast<std::chrono::system_clock::duration>(elapsed));
  if (after.Program.Version != version) {
    return "The runtime on disk reads " + base::Quote(after.Program.Version) + ", not " + version + ".";
  }
  const model::RuntimeCounts& b = snap.Health.Counts;
  const model::RuntimeCounts& a = after.Counts;
  if (b.Digital != a.Digital || b.AnalogOut != a.AnalogOut || b.AnalogIn != a.AnalogIn) {
    return "The address tables changed: " + Change("digital", b.Digital, a.Digital) + ", " +
           Change("analog out", b.AnalogOut, a.AnalogOut) + ", " + Change("analog in", b.AnalogIn, a.AnalogIn) + ".";
  }
  // The PID checked is the one the watch saw throughout.
  if (snap.Mark.Taken) return checkAuditStart(host, snap.Mark, version, first);
  return "";
}

std::string checkAuditStart(RuntimeHost& host, const AuditMark& mark, const std::string& version, int pid) {
  const SQLiteCommand sq{.Command = mark.SQLite, .Readonly = mark.ReadOnly, .Found = true};
  // Only records newer than the mark count, newest first, so an earlier start of the previous
  // runtime cannot pass the test.
  const std::string sql = "SELECT Details FROM AuditEvent WHERE Code = 'RUNTIME_START' AND Id > " +
                          std::to_string(mark.LastID) + " ORDER BY Id DESC LIMIT 1";
  base::Error err;
  remote::Result r = host.Run(sqliteCommandLine(sq, kLogDB, sql), kRuntimeCommandLimit, &err);
  if (err || r.Code != 0) return "Could not read the event log in log.db: " + resultDetail(r, err);

  std::string_view out = r.Stdout;
  // Only the first output line is used; an empty one means no row matched.
  const std::string line(base::TrimSpace(out.substr(0, out.find('\n'))));
  if (line.empty()) return "The new runtime wrote no RUNTIME_START to the event log in log.db.";
  // Parsing without exceptions yields a discarded value on bad JSON, which fails is_object and is
  // then reported as unreadable.
  const model::Json j = model::Json::parse(line, nullptr, false);
  const bool readable = j.is_object() && j.contains("version") && j["version"].is_string() && j.contains("pid") &&
                        j["pid"].is_number_integer();
  if (!readable) return "The RUNTIME_START in the event log could not be read: " + line;
  const std::string gotVersion = j["version"].get<std::string>();
  const int64_t gotPID = j["pid"].get<int64_t>();
  if (gotVersion == version && gotPID == pid) return "";
  return "The last RUNTIME_START in the event log is " + gotVersion + ", PID " + std::to_string(gotPID) + ", not " +
         version + ", PID " + std::to_string(pid) + ".";
}

}  // namespace kelva::configure
