/*
 * Replaces the controller's runtime program through a RuntimeHost, as a set of steps that share
 * the host and a RuntimeSnapshot. snapshotRuntime gathers health, running runtimes and the
 * launcher, and runtimeReason turns that snapshot into a refusal or an empty go-ahead.
 * readAuditMark records the newest event log row, and writeRuntimeBackup saves the old binary, the
 * databases and a manifest. stageRuntime writes and verifies the new binary, stopRuntimes ends
 * running copies, moveStagedRuntime puts the staged file in place and startRuntime runs the
 * launcher.
 */
#include "internal/configure/runtime_steps.h"

#include <charconv>
#include <ctime>
#include <optional>
#include <string_view>

#include "internal/archive/runtime.h"
#include "internal/base/crypto.h"
#include "internal/base/format.h"
#include "internal/configure/backup.h"
#include "internal/model/model.h"
#include "internal/remote/format.h"

namespace kelva::configure {
namespace {

constexpr char kTestDB[] = "/var/www/KELVA/test.db";
constexpr char kLogDB[] = "/var/www/KELVA/log.db";
// One MiB of headroom that runtimeReason adds to the space it asks for.
constexpr int64_t kSpareBytes = 1048576;
constexpr char kMoveCommand[] = "/bin/mv -f /usr/bin/cropctlbasic.new /usr/bin/cropctlbasic";

// A run counts as good only with no transport error and exit code 0.
bool Succeeded(const remote::Result& r, const base::Error& err) { return !err && r.Code == 0; }

// Only the first output line is read, trimmed, and the whole of it must be an integer: "42\n"
// gives 42, while "42 rows" or an empty answer gives nullopt.
std::optional<int64_t> FirstNumber(const std::string& out) {
  std::string_view line = out;
  line = base::TrimSpace(line.substr(0, line.find('\n')));
  int64_t v = 0;
  auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), v);
  if (line.empty() || ec != std::errc() || end != line.data() + line.size()) return std::nullopt;
  return v;
}

// A missing file returns false and leaves *err untouched, while any other stat failure returns
// false and sets *err, so callers can tell absent from unreadable.
bool Exists(RuntimeHost& host, const std::string& path, base::Error* err) {
  auto st = host.Stat(path);
  if (st) return true;
  if (!remote::FileMissing(st.error())) *err = st.error();
  return false;
}

}  // namespace

// Needs an exact string match against an entry of kLaunchers, so no prefix or normalised path is
// accepted.
bool knownLauncher(const std::string& path) {
  for (const char* l : kLaunchers) {
    if (path == l) return true;
  }
  return false;
}

// Source and pid are left out when they are empty or zero. The dump indents by two, replaces
// invalid UTF-8 instead of throwing, and ends with a newline.
std::string encodeRuntimeManifest(const runtimeManifest& m) {
  model::Json j = model::Json::object();
  j["created"] = m.Created;
  j["updater"] = m.Updater;
  j["from"] = m.From;
  j["fromSha256"] = m.FromSHA;
  j["to"] = m.To;
  j["toSha256"] = m.ToSHA;
  if (!m.Source.empty()) j["source"] = m.Source;
  if (m.PID != 0) j["pid"] = m.PID;
  j["databases"] = m.Databases;
  return j.dump(2, ' ', false, model::Json::error_handler_t::replace) + "\n";
}

// The directory name is the UTC start time to the second as 14 digits, so two runs started in the
// same second share one directory.
std::string runtimeBackupDir(TimePoint started) {
  const std::time_t t = std::chrono::system_clock::to_time_t(started);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &tm);
  return std::string(kDeployRoot) + "/" + stamp;
}

// A transport error's message takes precedence. Otherwise the detail is "exit N stderr stdout",
// trimmed only at its ends.
std::string resultDetail(const remote::Result& r, const base::Error& err) {
  if (err) return err.message();
  std::string s = "exit " + std::to_string(r.Code) + " " + r.Stderr + " " + r.Stdout;
  return std::string(base::TrimSpace(s));
}

// Scans the whole process table under the kProcScanLimit deadline and keeps entries with at least
// one kRuntimePattern match.
base::Expected<std::vector<procEntry>> runningRuntimes(RuntimeHost& host) {
  auto all = scanProc(host, std::chrono::steady_clock::now() + kProcScanLimit, base::Clock::Real(), ScanMode::Whole);
  if (!all) return all.error();
  std::vector<procEntry> out;
  for (procEntry& e : *all) {
    if (!matches(e, kRuntimePattern).empty()) out.push_back(std::move(e));
  }
  return out;
}

base::Expected<RuntimeSnapshot> snapshotRuntime(RuntimeHost& host, TimePoint now) {
  RuntimeSnapshot s;
  s.Health = ReadHealth(host, now);
  auto running = runningRuntimes(host);
  if (!running) return running.error();
  s.Running = std::move(*running);
  // Launcher stays empty unless the autostart path is a known launcher, and runtimeReason then
  // refuses.
  if (knownLauncher(s.Health.Autostart.Path)) s.Launcher = s.Health.Autostart.Path;
  return s;
}

// Checks run in order and the first failure is returned, so an empty Refusal means go ahead.
// reinstall only skips the same-version check.
Refusal runtimeReason(RuntimeHost& host, const RuntimeSnapshot& snap, const model::RuntimeInfo& info,
                      bool reinstall) {
  const model::HealthStatus& h = snap.Health;
  if (h.Program.Path != kRuntimePath) return {"The controller has no runtime at /usr/bin/cropctlbasic."};
  if (h.Process.State == "unknown") return {"Could not tell whether the runtime is running."};
  if (snap.Running.size() > 1) {
    return {std::to_string(snap.Running.size()) + " control runtimes are running; only one may."};
  }
  if (!h.Process.BusOwner.empty()) return {h.Process.BusOwner + " holds the terminal bus."};
  if (snap.Launcher.empty()) {
    return {"The boot launcher was not found where it is expected, so the new runtime could not be started "
            "the way the controller starts it."};
  }
  if (h.Autostart.Sudo != "present") return {"The launcher needs sudo, which this controller does not have."};
  if (!reinstall && h.Program.Version == info.Version) return {"The controller already runs " + info.Version + "."};
  // Zero running runtimes passes here. A single running one must be the program at kRuntimePath.
  if (snap.Running.size() == 1 && snap.Running[0].Exe != kRuntimePath) {
    return {"The running runtime is " + snap.Running[0].Exe + ", not " + kRuntimePath + "."};
  }
  base::Error err;
  remote::Result df = host.Run("df -Pk /usr/bin", kRuntimeCommandLimit, &err);
  if (!Succeeded(df, err)) return {"Could not read the free space under /usr/bin.", resultDetail(df, err)};
  auto avail = remote::AvailableBytes(df.Stdout);
  if (!avail) return {"Could not read the free space under /usr/bin.", avail.error().message()};
  // Room is needed for about three copies plus spare: a 2,000,000-byte program needs 7,048,576
  // bytes free.
  const int64_t need = 3 * info.Size + kSpareBytes;
  if (*avail < need) {
    return {"There is not enough free space under /usr/bin.",
            std::to_string(*avail) + " bytes free, " + std::to_string(need) + " needed"};
  }
  return {};
}

// Prefers test.db, then log.db, then an in-memory database, so sqlite3 can be found even when no
// database exists. Stat errors are ignored here.
SQLiteCommand findDatabaseSQLite(RuntimeHost& host) {
  base::Error ignored;
  if (Exists(host, kTestDB, &ignored)) return findSQLite(host, kTestDB);
  if (Exists(host, kLogDB, &ignored)) return findSQLite(host, kLogDB);
  return findSQLite(host, ":memory:");
}

base::Expected<AuditMark> readAuditMark(RuntimeHost& host) {
  SQLiteCommand sq = findDatabaseSQLite(host);
  if (!sq.Found) return base::Error("Could not run sqlite3 to read the event log.");
  // Taken is set even when log.db or the AuditEvent table is absent, and LastID then keeps its
  // default.
  AuditMark m{.Taken = true, .SQLite = sq.Command, .ReadOnly = sq.Readonly};
  base::Error statErr;
  if (!Exists(host, kLogDB, &statErr)) {
    if (statErr) return base::Error::With("Could not read the event log in log.db.", StepDetail{statErr.message()});
    return m;
  }
  // Each query must print a single integer. Otherwise the error quotes what sqlite3 printed, or
  // the run detail when the command itself failed.
  auto query = [&](const char* sql) -> base::Expected<int64_t> {
    base::Error err;
    remote::Result r = host.Run(sqliteCommandLine(sq, kLogDB, sql), kRuntimeCommandLimit, &err);
    std::optional<int64_t> n;
    if (Succeeded(r, err)) n = FirstNumber(r.Stdout);
    if (!n) {
      std::string detail = Succeeded(r, err) ? "sqlite3 answered " + base::Quote(r.Stdout) : resultDetail(r, err);
      return base::Error::With("Could not read the event log in log.db.", StepDetail{detail});
    }
    return *n;
  };
  auto tables = query("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'AuditEvent'");
  if (!tables) return tables.error();
  if (*tables == 0) return m;
  // COALESCE makes an empty table give 0 instead of NULL, which FirstNumber would reject.
  auto last = query("SELECT COALESCE(MAX(Id), 0) FROM AuditEvent");
  if (!last) return last.error();
  m.LastID = *last;
  return m;
}

// Steps run in order: directories, the previous binary at 0755, database copies, and the manifest
// at 0600 last. An error returns at once and leaves a partial directory without a manifest.
base::Error writeRuntimeBackup(RuntimeHost& host, const std::string& dir, const std::string& previous,
                               const RuntimeSnapshot& snap, const model::RuntimeInfo& info,
                               const std::string& updater, TimePoint started) {
  if (base::Error err = host.MkdirAll(kDeployRoot)) return err;
  if (base::Error err = host.MkdirAll(dir)) return err;
  if (base::Error err = host.WriteFile(dir + "/cropctlbasic", previous, 0755)) return err;

  std::string databases = "not saved: no sqlite3 on the controller";
  SQLiteCommand sq = findDatabaseSQLite(host);
  if (sq.Found) {
    std::string saved, absent;
    for (const char* name : {"test.db", "log.db"}) {
      const std::string path = std::string("/var/www/KELVA/") + name;
      base::Error statErr;
      if (!Exists(host, path, &statErr)) {
        if (statErr) return base::Error::Wrap("stat " + path, statErr);
        // Names are joined with " and ", giving for example "test.db and log.db".
        absent += absent.empty() ? name : std::string(" and ") + name;
        continue;
      }
      base::Error err;
      remote::Result r = host.Run(sq.Command + " " + path + " \".backup '" + dir + "/" + name + "'\"",
                                  kDatabaseBackupLimit, &err);
      // sqlite3 .backup is used rather than a plain file copy of the database.
      if (!Succeeded(r, err)) return base::Error(std::string("sqlite3 .backup of ") + name + ": " + resultDetail(r, err));
      saved += saved.empty() ? name : std::string(" and ") + name;
    }
    if (saved.empty()) {
      databases = "not saved: neither database is on the controller";
    } else {
      databases = saved + ", with sqlite3 .backup";
      if (!absent.empty()) databases += "; " + absent + " not on the controller";
    }
  }

  runtimeManifest m{
      .Created = rfc3339(started),
      .Updater = updater,
      .From = snap.Health.Program.Version,
      .FromSHA = base::Sha256Hex(previous),
      .To = info.Version,
      .ToSHA = info.SHA256,
      .Source = info.Source,
      .PID = snap.Running.size() == 1 ? snap.Running[0].PID : 0,
      .Databases = databases,
  };
  return host.WriteFile(dir + "/manifest.json", encodeRuntimeManifest(m), 0600);
}

// Rejects files whose stat size exceeds limit. It then reads until it has the listed size plus one
// byte, or reaches end of file.
base::Expected<std::string> readWholeFile(procFS& fs, const std::string& path, int64_t limit) {
  auto st = fs.Stat(path);
  if (!st) return st.error();
  if (st->Size > limit) {
    return base::Error(path + " has " + std::to_string(st->Size) + " bytes, more than the " +
                       std::to_string(limit) + " the updater reads");
  }
  auto r = fs.Open(path);
  if (!r) return r.error();
  std::string data;
  // One byte more than listed, so a file that grew is noticed.
  const size_t want = size_t(st->Size) + 1;
  char buf[32768];
  while (data.size() < want) {
    auto n = (*r)->Read(buf, std::min(sizeof buf, want - data.size()));
    if (!n) return n.error();
    if (*n == 0) break;
    data.append(buf, *n);
  }
  // A short or long read is an error: with 100 bytes listed and 101 read, the message says "101 or
  // more".
  if (int64_t(data.size()) != st->Size) {
    return base::Error(path + " changed while it was being read (" + std::to_string(st->Size) + " bytes listed, " +
                       std::to_string(data.size()) + (int64_t(data.size()) > st->Size ? " or more" : "") +
                       " read)");
  }
  return data;
}

// Writes the program, reads it back through the same host and compares hex SHA-256 digests as
// strings, so sha256 must use the same hex case.
base::Error stageRuntime(RuntimeHost& host, const std::string& program, const std::string& sha256) {
  if (base::Error err = host.WriteFile(kRuntimeStaged, program, 0755)) return err;
  auto back = readWholeFile(host, kRuntimeStaged, kWholeLimit);
  if (!back) return back.error();
  if (base::Sha256Hex(*back) != sha256) return base::Error("the copy on the controller differs from the one sent");
  return {};
}

base::Error moveStagedRuntime(RuntimeHost& host, std::string* detail) {
  base::Error err;
  remote::Result r = host.Run(kMoveCommand, kRuntimeCommandLimit, &err);
  // *detail is written only on failure.
  if (Succeeded(r, err)) return {};
  *detail = resultDetail(r, err);
  return base::Error(*detail);
}

// Runs two rounds, a plain kill and then kill -9, polling kStopLooks times with a pause after each
// round. Kill results are ignored, and success is an empty listing.
base::Error stopRuntimes(RuntimeHost& host, const SleepFunc& sleep) {
  auto first = runningRuntimes(host);
  if (!first) return first.error();
  // The last listing that succeeded, and whether the latest one did.
  std::vector<procEntry> known = std::move(*first);
  base::Error latest;
  for (const char* signal : {"", "-9 "}) {
    // Stops early only if the latest listing succeeded and was empty.
    if (!latest && known.empty()) return {};
    for (const procEntry& e : known) {
      base::Error ignored;
      host.Run("/bin/kill " + std::string(signal) + std::to_string(e.PID), kRuntimeCommandLimit, &ignored);
    }
    for (int look = 0; look < kStopLooks; ++look) {
      sleep(kStopLookPause);
      auto now = runningRuntimes(host);
      if (!now) {
        // A failed listing keeps the last known PIDs, so the -9 round still targets them.
        latest = now.error();
        continue;
      }
      latest = {};
      known = std::move(*now);
      if (known.empty()) return {};
    }
  }
  // A failed last listing is reported ahead of the count of survivors.
  if (latest) return base::Error("the runtimes could not be listed after SIGKILL: " + latest.message());
  return base::Error(std::to_string(known.size()) + " runtime(s) still running after SIGKILL");
}

base::Error startRuntime(RuntimeHost& host, const std::string& launcher) {
  // Only paths in kLaunchers are run as a command, and exit 0 counts as started.
  if (!knownLauncher(launcher)) return base::Error("no known launcher");
  base::Error err;
  remote::Result r = host.Run(launcher, kRuntimeCommandLimit, &err);
  if (Succeeded(r, err)) return {};
  return base::Error(resultDetail(r, err));
}

}  // namespace kelva::configure
