// ReadHealth: the readers in order (processes, program, autostart, clock,
// space, databases), each leaving its fields at their start values when a
// step fails.
#include <charconv>
#include <ctime>

#include "internal/base/format.h"
#include "internal/configure/health.h"
#include "internal/remote/format.h"
#include "internal/timezone/timezone.h"
#include "internal/version/version.h"

namespace kelva::configure {
namespace {

using model::HealthStatus;
using Limit = std::chrono::nanoseconds;

// 4 MiB cap on the runtime program read.
constexpr size_t kProgramReadLimit = 4194304;
constexpr size_t kTZReadLimit = 1024;
// 1 MiB cap on the zone list read.
constexpr size_t kZoneListReadLimit = 1 << 20;
constexpr char kTestDb[] = "/var/www/KELVA/test.db";
constexpr char kLogDb[] = "/var/www/KELVA/log.db";
// Searched in this order; the first listable directory holding a matching entry wins.
constexpr std::string_view kBootDirs[] = {"/etc/init.d", "/etc/rc.d/init.d", "/etc/rc.d", "/etc/rcS.d", "/etc/rc5.d"};
// The bare name relies on the remote shell's PATH.
constexpr std::string_view kSQLiteCandidates[] = {"/usr/bin/sqlite3", "/bin/sqlite3", "sqlite3"};

// A command "runs" when it reached an exit status other than the shell's
// "not found"; it "succeeds" with status 0.
struct Ran {
  remote::Result result;
  base::Error err;
  // Status 127 is the shell's "not found", so such a program counts as absent; other non-zero
  // codes still count as run, and negative codes do not.
  bool runs() const { return !err && result.Code >= 0 && result.Code != 127; }
  bool succeeds() const { return !err && result.Code == 0; }
};

// Errors go into the Ran rather than failing the caller; the default limit is 15 s.
Ran Run(Health& h, const std::string& cmd, Limit limit = kHealthCommandLimit) {
  Ran r;
  r.result = h.Run(cmd, limit, &r.err);
  return r;
}

// find gives npos without a newline, and substr then keeps the whole string.
std::string_view FirstLine(std::string_view s) { return s.substr(0, s.find('\n')); }

// A whole number with an optional sign, nothing else (white space trimmed).
std::optional<int64_t> Whole(std::string_view s) {
  s = base::TrimSpace(s);
  // The '+' is dropped because from_chars does not accept a leading plus.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Trailing text and overflow give nullopt: "  +42\n" gives 42, "42x" and "" give nothing.
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Returns empty when gmtime_r fails or the text does not fit the 64-byte buffer, because strftime
// then returns 0.
std::string UTC(int64_t secs, const char* format) {
  std::time_t t = std::time_t(secs);
  std::tm tm{};
  if (!gmtime_r(&t, &tm)) return "";
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

// Reads in 32 KiB chunks until end of file or `limit`; each read asks at most for the remainder,
// so the result never exceeds `limit`. Any read error fails the whole.
base::Expected<std::string> ReadAtMost(procFS& fs, const std::string& path, size_t limit) {
  auto reader = fs.Open(path);
  if (!reader) return reader.error();
  std::string out;
  std::string buf(32768, '\0');
  while (out.size() < limit) {
    auto n = (*reader)->Read(buf.data(), std::min(buf.size(), limit - out.size()));
    if (!n) return n.error();
    if (*n == 0) break;
    out.append(buf.data(), *n);
  }
  return out;
}

// Fallback when /proc gives nothing. It takes the first positive PID from the first pidof that
// runs, and if no pidof ran at all, Source and State stay untouched. Only three PLC names are
// tried here, fewer than kPLCPatterns.
void PidofFallback(Health& h, model::ProcessState& p) {
  bool anyRan = false;
  for (const char* prog : {"cropctlbasic", "cropctl"}) {
    Ran r = Run(h, std::string("/bin/pidof ") + prog);
    if (!r.runs()) continue;
    anyRan = true;
    std::vector<std::string> words = base::Fields(r.result.Stdout);
    // pidof prints space-separated PIDs; the first is taken, and empty output (no such process)
    // gives none.
    std::optional<int64_t> pid = words.empty() ? std::nullopt : Whole(words[0]);
    if (pid && *pid > 0 && *pid <= INT32_MAX) {
      p.State = "running";
      p.PID = int(*pid);
      break;
    }
  }
  if (!anyRan) return;
  p.Source = "pidof";
  // pidof ran but found no runtime.
  if (p.State == "unknown") p.State = "stopped";
  for (const char* prog : {"plclinux_rt", "codesys3", "plcload"}) {
    Ran r = Run(h, std::string("/bin/pidof ") + prog);
    if (!r.runs()) continue;
    std::vector<std::string> words = base::Fields(r.result.Stdout);
    std::optional<int64_t> pid = words.empty() ? std::nullopt : Whole(words[0]);
    if (pid && *pid > 0 && *pid <= INT32_MAX) {
      p.BusOwner = prog;
      p.BusPID = int(*pid);
      return;
    }
  }
}

// The scan is partial with a 15 s deadline. Entries come sorted by PID, so the lowest matching PID
// wins for the runtime and for the bus owner alike.
void ReadProcesses(Health& h, const base::Clock& clock, model::ProcessState& p) {
  auto entries = scanProc(h, clock.SteadyNow() + kProcScanLimit, clock);
  if (!entries || entries->empty()) {
    PidofFallback(h, p);
    return;
  }
  p.Source = "proc";
  p.State = "stopped";
  bool runtime = false, plc = false;
  for (const procEntry& e : *entries) {
    if (!runtime && !matches(e, kRuntimePattern).empty()) {
      runtime = true;
      p.State = "running";
      p.PID = e.PID;
      p.Command = e.Exe;
      p.Deleted = e.Deleted;
    }
    if (!plc) {
      if (std::string owner = matches(e, kPLCPatterns); !owner.empty()) {
        plc = true;
        p.BusOwner = owner;
        p.BusPID = e.PID;
      }
    }
  }
  // Up time is only looked up for a found runtime; it is 0 when unknown.
  if (runtime) p.UpSecs = processUpSecs(h, p.PID);
}

// The first candidate path that stats as a non-directory decides. Path, size and date are set even
// when the read fails, and later paths are not tried.
void ReadProgram(Health& h, model::ProgramFile& prog) {
  for (std::string_view path : kRuntimePrograms) {
    auto st = h.Stat(std::string(path));
    if (!st || st->IsDir()) continue;
    prog.Path = std::string(path);
    prog.Size = st->Size;
    prog.Modified = UTC(st->MTime, "%Y-%m-%d");
    auto bytes = ReadAtMost(h, prog.Path, kProgramReadLimit);
    if (bytes) {
      // A read that stopped at the limit of a longer file may cut the marker.
      const bool whole = bytes->size() < kProgramReadLimit || st->Size <= int64_t(kProgramReadLimit);
      prog.Version = version::FromRuntime(*bytes, whole);
    }
    return;
  }
}

// Sudo is "missing" only on a not-found error, and other errors leave "unknown". State becomes
// "missing" only when some boot directory could be listed.
void ReadAutostart(Health& h, model::Autostart& a) {
  auto sudo = h.Stat("/usr/bin/sudo");
  if (sudo) {
    a.Sudo = "present";
  } else if (remote::FileMissing(sudo.error())) {
    a.Sudo = "missing";
  }
  bool listed = false;
  for (std::string_view dir : kBootDirs) {
    auto entries = h.ReadDir(std::string(dir));
    if (!entries) continue;
    listed = true;
    for (const auto& e : *entries) {
      // Case-insensitive: "S99Runtime" matches.
      if (base::ToLower(e.Name).find("runtime") != std::string::npos) {
        a.State = "present";
        a.Path = std::string(dir) + "/" + e.Name;
        return;
      }
    }
  }
  if (listed) a.State = "missing";
}

// SkewSecs is controller minus PC and is positive when the controller is ahead. For example,
// controller 1000 s against PC 995.7 s floored to 995 gives 5. Known is set only when the output
// parses.
void ReadClock(Health& h, std::chrono::system_clock::time_point now, model::ClockState& c) {
  Ran date = Run(h, "/bin/date -u +%s");
  if (date.succeeds()) {
    if (std::optional<int64_t> secs = Whole(date.result.Stdout)) {
      const int64_t pc = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
      c.ControllerUTC = UTC(*secs, "%Y-%m-%d %H:%M:%S");
      c.SkewSecs = *secs - pc;
      c.Known = true;
    }
  }
  // An empty /etc/TZ still yields an empty TZ; only a failed read leaves it unset.
  if (auto tz = ReadAtMost(h, "/etc/TZ", kTZReadLimit)) c.TZ = std::string(base::TrimSpace(FirstLine(*tz)));
  if (auto list = ReadAtMost(h, "/usr/share/zoneinfo/zoneinfos", kZoneListReadLimit)) {
    timezone::Comparison cmp = timezone::Missing(*list);
    c.ZoneCount = cmp.Count;
    c.ZonesMissing = int(cmp.Missing.size());
    c.ZoneExamples = timezone::Notable(cmp.Missing, 3);
  }
}

// The POSIX -P form is tried first, with plain -k for a df without -P; -1 stays when neither
// parses.
void ReadSpace(Health& h, int64_t& freeBytes) {
  for (const char* cmd : {"df -Pk /var/www", "df -k /var/www"}) {
    Ran r = Run(h, cmd);
    if (!r.succeeds()) continue;
    if (auto n = remote::AvailableBytes(r.result.Stdout)) {
      freeBytes = *n;
      return;
    }
  }
}

// Size -1 marks a database that could not be stat'ed, and ReadDatabases skips queries on it.
// Journal lists the sidecar suffixes that exist, in this order.
model::DatabaseInfo Examine(Health& h, const char* name, const char* path) {
  model::DatabaseInfo d{.Name = name, .Path = path, .Size = -1, .Check = "unknown"};
  if (auto st = h.Stat(path)) {
    d.Size = st->Size;
    d.Modified = UTC(st->MTime, "%Y-%m-%d %H:%M");
  }
  for (const char* suffix : {"-journal", "-wal", "-shm"}) {
    if (h.Stat(std::string(path) + suffix)) d.Journal.emplace_back(suffix);
  }
  return d;
}

// The first output line of a query as a whole number, or -1.
int64_t Count(Health& h, const SQLiteCommand& sq, const char* db, std::string_view sql) {
  Ran r = Run(h, sqliteCommandLine(sq, db, sql));
  // Any failure, including a non-zero exit, gives -1, the same as the start value.
  if (!r.succeeds()) return -1;
  return Whole(FirstLine(r.result.Stdout)).value_or(-1);
}

// Only a rollback journal counts; WAL and shm files do not.
bool HasJournal(const model::DatabaseInfo& d) {
  for (const auto& j : d.Journal) {
    if (j == "-journal") return true;
  }
  return false;
}

// A transport error or timeout leaves Check "unknown". A non-zero exit is "failed" unless the
// database was locked, busy or held by a hot journal. A zero exit is "ok" only when the first line
// is "ok" (also with CRLF output), else "failed" with the output.
void Integrity(Health& h, const SQLiteCommand& sq, model::DatabaseInfo& d) {
  // The longer limit applies because quick_check reads the whole database.
  Ran r = Run(h, sqliteCommandLine(sq, d.Path, "PRAGMA quick_check"), kIntegrityCheckLimit);
  if (r.err) return;
  const std::string err(base::TrimSpace(r.result.Stderr));
  if (r.result.Code != 0) {
    const std::string lower = base::ToLower(err);
    // A read-only reader cannot roll back a hot journal a writer left behind:
    // the database is not damaged, only not readable without writing to it.
    const bool hotJournal = sq.Readonly && HasJournal(d) && lower.find("readonly") != std::string::npos;
    if (lower.find("locked") != std::string::npos || lower.find("busy") != std::string::npos || hotJournal) {
      d.Check = "unknown";
      d.CheckDetail = err;
      return;
    }
    d.Check = "failed";
    d.CheckDetail = !err.empty() ? err : std::string(base::TrimSpace(r.result.Stdout));
    return;
  }
  if (FirstLine(r.result.Stdout) == "ok" || FirstLine(r.result.Stdout) == "ok\r") {
    d.Check = "ok";
    return;
  }
  d.Check = "failed";
  d.CheckDetail = std::string(base::TrimSpace(r.result.Stdout));
}

// The inner joins drop any control point missing one of its two DO addresses or five run
// conditions; Id 1 is left out, as in every count here.
constexpr char kUsableQuery[] =
    "SELECT COUNT(*) FROM ControlPoint"
    " INNER JOIN DOAddress AS DOAddressImmersion ON DOAddressImmersion.Id = DOAddressImmersionId"
    " INNER JOIN DOAddress AS DOAddressVentilation ON DOAddressVentilation.Id = DOAddressVentilationId"
    " INNER JOIN RunCondition AS RunCondition1 ON RunCondition1Id = RunCondition1.Id"
    " INNER JOIN RunCondition AS RunCondition2 ON RunCondition2Id = RunCondition2.Id"
    " INNER JOIN RunCondition AS RunCondition3 ON RunCondition3Id = RunCondition3.Id"
    " INNER JOIN RunCondition AS RunCondition4 ON RunCondition4Id = RunCondition4.Id"
    " INNER JOIN RunCondition AS RunCondition5 ON RunCondition5Id = RunCondition5.Id"
    " WHERE ControlPoint.Id != 1";

// One row of three counts, separated by '|' in sqlite3's default output.
constexpr char kDanglingQuery[] =
    "SELECT (SELECT COUNT(*) FROM ControlPoint WHERE Id != 1 AND DOAddressImmersionId NOT IN"
    " (SELECT Id FROM DOAddress)), (SELECT COUNT(*) FROM ControlPoint WHERE Id != 1 AND"
    " DOAddressVentilationId NOT IN (SELECT Id FROM DOAddress)), (SELECT COUNT(*) FROM ControlPoint"
    " WHERE Id != 1 AND RunCondition1Id NOT IN (SELECT Id FROM RunCondition))";

void ReadDatabases(Health& h, HealthStatus& s) {
  s.Databases.push_back(Examine(h, "Configuration", kTestDb));
  s.Databases.push_back(Examine(h, "Logging", kLogDb));
  // The references are taken after both push_backs, so no reallocation can invalidate them.
  model::DatabaseInfo& test = s.Databases[0];
  model::DatabaseInfo& log = s.Databases[1];
  // Without the configuration database nothing else runs, and SQLite stays "unknown".
  if (test.Size < 0) return;
  SQLiteCommand sq = findSQLite(h);
  if (!sq.Found) {
    s.SQLite = "missing";
    return;
  }
  s.SQLite = "ok";
  s.SQLiteReadonly = sq.Readonly;
  model::RuntimeCounts& c = s.Counts;
  c.Digital = Count(h, sq, kTestDb, "SELECT COUNT(*) FROM DOAddress WHERE Id != 1");
  c.AnalogOut = Count(h, sq, kTestDb, "SELECT COUNT(*) FROM AOAddress WHERE Id != 1");
  c.AnalogIn = Count(h, sq, kTestDb, "SELECT COUNT(*) FROM AIAddress WHERE Id != 1");
  c.Configured = Count(h, sq, kTestDb, "SELECT COUNT(ID) FROM ControlPoint WHERE ID != 1");
  c.Usable = Count(h, sq, kTestDb, kUsableQuery);
  if (Ran r = Run(h, sqliteCommandLine(sq, kTestDb, kDanglingQuery)); r.succeeds()) {
    std::string_view line = FirstLine(r.result.Stdout);
    std::vector<std::string_view> parts;
    // "3|0|12" splits into "3", "0", "12"; any other number of parts leaves the three counts at
    // -1.
    for (size_t at = 0;;) {
      size_t bar = line.find('|', at);
      parts.push_back(line.substr(at, bar == std::string_view::npos ? std::string_view::npos : bar - at));
      if (bar == std::string_view::npos) break;
      at = bar + 1;
    }
    if (parts.size() == 3) {
      c.DanglingImmersion = Whole(parts[0]).value_or(-1);
      c.DanglingVentilation = Whole(parts[1]).value_or(-1);
      c.DanglingRunCondition = Whole(parts[2]).value_or(-1);
    }
  }
  Integrity(h, sq, test);
  // The logging database is queried only when it exists; its integrity is checked after its
  // counts.
  if (log.Size < 0) return;
  if (Ran r = Run(h, sqliteCommandLine(sq, kLogDb, "SELECT COUNT(*), MAX(Timestamp) FROM ControlPointLogging"));
      r.succeeds()) {
    std::string_view line = FirstLine(r.result.Stdout);
    size_t bar = line.find('|');
    // With output "0|" from an empty table, Logged is 0 and LastEvent empty; without a bar the
    // whole line is parsed.
    c.Logged = Whole(line.substr(0, bar)).value_or(-1);
    if (bar != std::string_view::npos) c.LastEvent = std::string(base::TrimSpace(line.substr(bar + 1)));
  }
  Integrity(h, sq, log);
}

}  // namespace

SQLiteCommand findSQLite(Health& h) { return findSQLite(h, kTestDb); }

// The first candidate that runs -version is the only one tested, with -readonly first; if both
// SELECT 1 attempts fail, the result has Found false.
SQLiteCommand findSQLite(Health& h, std::string_view db) {
  for (std::string_view cand : kSQLiteCandidates) {
    if (!Run(h, std::string(cand) + " -version").runs()) continue;
    for (bool readonly : {true, false}) {
      SQLiteCommand sq{.Command = std::string(cand), .Readonly = readonly, .Found = true};
      if (Run(h, sqliteCommandLine(sq, db, "SELECT 1")).succeeds()) return sq;
    }
    return {};
  }
  return {};
}

// The path is not quoted. Example: `sqlite3 -readonly /var/www/KELVA/test.db "SELECT 1"`.
std::string sqliteCommandLine(const SQLiteCommand& sq, std::string_view db, std::string_view sql) {
  std::string line = sq.Command + " ";
  if (sq.Readonly) line += "-readonly ";
  line += db;
  line += " \"";
  line += sql;
  line += "\"";
  return line;
}

// Start values are set before any reader runs so a failed step leaves them. The process scan uses
// `clock`, while the skew uses `now`.
model::HealthStatus ReadHealth(Health& h, std::chrono::system_clock::time_point now, const base::Clock& clock) {
  HealthStatus s;
  s.Process.State = "unknown";
  s.Autostart = {.State = "unknown", .Sudo = "unknown"};
  s.Counts = {.Digital = -1, .AnalogOut = -1, .AnalogIn = -1, .Configured = -1, .Usable = -1, .Logged = -1,
              .DanglingImmersion = -1, .DanglingVentilation = -1, .DanglingRunCondition = -1};
  s.FreeBytes = -1;
  s.SQLite = "unknown";
  ReadProcesses(h, clock, s.Process);
  ReadProgram(h, s.Program);
  ReadAutostart(h, s.Autostart);
  ReadClock(h, now, s.Clock);
  ReadSpace(h, s.FreeBytes);
  ReadDatabases(h, s);
  return s;
}

}  // namespace kelva::configure
