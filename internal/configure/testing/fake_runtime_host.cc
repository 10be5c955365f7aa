/*
 * Implements the fake controller for runtime-install tests: Run sends each command to OnRun, then
 * to Builtin, which parses kill, mv, launchers, df, date and sqlite3 with regexes, then fails with
 * exit 127. Kill, mv and launchers change the process table, which ReadDir and ReadLink show as
 * /proc; a launched program adds a RUNTIME_START row to `audit` that the sqlite3 queries read
 * back. File operations check the whitelist, then FailWith, then act on `files`, stamping `mtimes`
 * with `clock`, which Stat and ModTime report.
 */
#include "internal/configure/testing/fake_runtime_host.h"

#include <algorithm>
#include <regex>

#include "internal/archive/runtime.h"
#include "internal/configure/health.h"
#include "internal/configure/whitelist.h"

namespace kelva::configure::testing {
namespace {

remote::Result Out(std::string out, int code = 0, std::string err = "") {
  return remote::Result{.Stdout = std::move(out), .Stderr = std::move(err), .Code = code};
}

// Takes the text after "PLC_VER=" that starts with a digit and runs over letters, digits and dots;
// FakeProgram's NUL terminator ends it, so "PLC_VER=15.0.0" followed by NUL gives "15.0.0". No
// marker gives "".
std::string VersionOf(const std::string& program) {
  static const std::regex marker("PLC_VER=([0-9][0-9A-Za-z.]*)");
  std::smatch m;
  return std::regex_search(program, m, marker) ? m[1].str() : "";
}

}  // namespace

// Only the header fields the runtime check reads are set: class at byte 4, data at 5, type at 16
// and the machine's low byte at 18, matched to archive::BuildRuntimeTarget and otherwise to the
// host architecture; for the ARM target bytes 36 to 39 are the 32-bit header's flags.
std::string FakeProgram(const std::string& version, bool audit, const std::string& filler) {
  std::string b(64, '\0');
  b.replace(0, 4, "\x7f" "ELF");
  b[5] = 1;  // little-endian
  b[16] = 2;  // executable
  if (archive::BuildRuntimeTarget() == archive::RuntimeTarget::kControllerARM) {
    b[4] = 1;
    b[18] = 40;
    b[36 + 1] = 0x04;  // hard-float
    b[36 + 3] = 0x05;  // EABI5
  } else {
    b[4] = 2;
#if defined(__aarch64__)
    b[18] = char(183);
#else
    b[18] = 62;
#endif
  }
  // The NUL after the version is what stops VersionOf's match.
  b += "PLC_VER=" + version + std::string(1, '\0');
  if (audit) b += "CREATE TABLE IF NOT EXISTS AuditEvent";
  return b + filler;
}

FakeRuntimeHost::FakeRuntimeHost() {
  files.AddFile("/usr/bin/cropctlbasic", FakeProgram("15.0.0"), 0755);
  files.AddFile("/usr/bin/sudo", "#!/bin/sh\n", 0755);
  files.AddFile("/usr/bin/sqlite3", "", 0755);
  files.AddFile("/etc/init.d/lighttpd", "", 0755);
  files.AddFile("/etc/init.d/runtime", "#!/bin/sh\n", 0755);
  files.AddFile("/var/www/KELVA/test.db", "SQLite format 3");
  files.AddFile("/var/www/KELVA/log.db", "SQLite format 3");
  files.AddFile("/proc/uptime", "5000.25 9000.00\n");
  files.AddDir("/root");
  // nextPID starts at 2000, so processes a launcher starts never collide with these.
  processes[1] = {"/sbin/init"};
  processes[300] = {"/usr/sbin/lighttpd"};
  processes[812] = {"/usr/bin/cropctlbasic"};
}

// PIDs come out ascending because `processes` is an ordered map; a process counts when matches()
// against kRuntimePattern gives a non-empty result.
std::vector<int> FakeRuntimeHost::RuntimePIDs() const {
  std::vector<int> out;
  for (const auto& [pid, p] : processes) {
    if (matches(procEntry{.PID = pid, .Exe = p.Exe}, kRuntimePattern) != "") out.push_back(pid);
  }
  return out;
}

int FakeRuntimeHost::Start(const std::string& exe) {
  const int pid = nextPID++;
  processes[pid] = {exe};
  // Counted after insertion, so starting a runtime while 812 still runs raises mostRunning to 2.
  mostRunning = std::max(mostRunning, RuntimePIDs().size());
  const std::string version = VersionOf(files.Content(exe).value_or(""));
  // A runtime that writes the event log creates log.db when it is missing.
  if (!files.Exists("/var/www/KELVA/log.db")) files.AddFile("/var/www/KELVA/log.db", "SQLite format 3");
  // Each start takes the next audit Id: the first start on a fresh host writes Id 42 with
  // {"version":"15.0.0","pid":2000,"message":""}. The version is empty when exe has no content or
  // no marker.
  audit[++lastAuditID] = R"({"version":")" + version + R"(","pid":)" + std::to_string(pid) + R"(,"message":""})";
  if (OnStart) OnStart(pid);
  return pid;
}

bool FakeRuntimeHost::Ran(const std::string& cmd) const {
  return std::find(ran.begin(), ran.end(), cmd) != ran.end();
}

// Every command is logged first, even ones OnRun answers; an OnRun returning nullopt falls through
// to Builtin.
remote::Result FakeRuntimeHost::Run(const std::string& cmd, std::chrono::nanoseconds, base::Error* err) {
  ran.push_back(cmd);
  if (OnRun) {
    if (auto r = OnRun(cmd)) return *r;
  }
  if (auto r = Builtin(cmd)) return *r;
  (void)err;
  return Out("", 127, "sh: 1: " + cmd + ": not found");
}

std::optional<remote::Result> FakeRuntimeHost::Builtin(const std::string& cmd) {
  std::smatch m;
  static const std::regex kill(R"(/bin/kill (-9 )?(\d+))");
  // Without -9 a process marked IgnoresTerm stays in the table, yet the command still exits 0.
  if (std::regex_match(cmd, m, kill)) {
    auto it = processes.find(std::stoi(m[2].str()));
    if (it == processes.end()) return Out("", 1, "kill: No such process");
    if (m[1].matched || !it->second.IgnoresTerm) processes.erase(it);
    return Out("");
  }
  static const std::regex mv(R"(/bin/mv -f (\S+) (\S+))");
  if (std::regex_match(cmd, m, mv)) {
    auto data = files.Content(m[1].str());
    if (!data) return Out("", 1, "mv: cannot stat '" + m[1].str() + "': No such file or directory");
    // Keeps the source's permission bits, 0644 when its mode can't be read, dropping the file-type
    // bits before AddFile.
    auto mode = files.ModeOf(m[1].str()).value_or(0100644);
    files.Remove(m[1].str());
    files.Remove(m[2].str());
    files.AddFile(m[2].str(), *data, mode & 07777);
    // A running program's file replaced: its process shows the old one as deleted.
    for (auto& [pid, p] : processes) {
      // Such processes keep their Exe path, and ReadLink of /proc/PID/exe then appends "
      // (deleted)".
      if (p.Exe == m[2].str()) p.Deleted = true;
    }
    return Out("");
  }
  for (const char* launcher : kLaunchers) {
    if (cmd == launcher) {
      // The launcher file only has to exist; the process started is always kRuntimePath, whichever
      // launcher ran.
      if (!files.Exists(cmd)) return Out("", 127, "sh: 1: " + cmd + ": not found");
      Start(kRuntimePath);
      return Out("");
    }
  }
  if (cmd.rfind("df -Pk ", 0) == 0 || cmd.rfind("df -k ", 0) == 0) {
    // Available is in 1024-byte blocks: the default 100 << 20 bytes gives 102400.
    return Out("Filesystem 1024-blocks Used Available Capacity Mounted on\n/dev/root 262144 1000 " +
               std::to_string(freeBytes / 1024) + " 1% /\n");
  }
  if (cmd == "/bin/date +%s" || cmd == "/bin/date -u +%s") return Out(std::to_string(clock) + "\n");
  if (cmd.rfind("/usr/bin/sqlite3 ", 0) == 0) return SQLite(cmd);
  return std::nullopt;
}

std::optional<remote::Result> FakeRuntimeHost::SQLite(const std::string& cmd) {
  if (cmd == "/usr/bin/sqlite3 -version") return Out("3.40.1\n");
  std::smatch m;
  static const std::regex backup(R"(/usr/bin/sqlite3 (\S+) "\.backup '(\S+)'")");
  // The whole command must have this form; the database's bytes are copied with AddFile's default
  // mode and logged as "sqlite3 <target>" in `writes`.
  if (std::regex_match(cmd, m, backup)) {
    auto data = files.Content(m[1].str());
    if (!data) return Out("", 1, "Error: unable to open database");
    files.AddFile(m[2].str(), *data);
    writes.push_back("sqlite3 " + m[2].str());
    return Out("");
  }
  // Every query below names a database file that must exist.
  static const std::regex db(R"(/usr/bin/sqlite3 (-readonly )?(\S+) ")");
  // A sqlite3 command with no quoted query returns nullopt here, so Run answers it with exit 127.
  if (!std::regex_search(cmd, m, db)) return std::nullopt;
  if (m[2].str() != ":memory:" && !files.Exists(m[2].str())) {
    return Out("", 1, "Error: unable to open database \"" + m[2].str() + "\"");
  }
  auto has = [&](const char* s) { return cmd.find(s) != std::string::npos; };
  // Checks run in this order and the first text found answers, so a query containing two of them
  // gets the earlier one's answer.
  if (has("\"SELECT 1\"")) return Out("1\n");
  if (has("FROM DOAddress WHERE Id != 1\"")) return Out(std::to_string(digital) + "\n");
  if (has("FROM AOAddress WHERE Id != 1\"")) return Out(std::to_string(analogOut) + "\n");
  if (has("FROM AIAddress WHERE Id != 1\"")) return Out(std::to_string(analogIn) + "\n");
  if (has("name = 'AuditEvent'")) return Out(auditTable ? "1\n" : "0\n");
  // With auditTable off both audit-mark queries answer 0.
  if (has("COALESCE(MAX(Id), 0) FROM AuditEvent")) return Out(std::to_string(auditTable ? lastAuditID : 0) + "\n");
  static const std::regex start(R"(Code = 'RUNTIME_START' AND Id > (\d+) ORDER BY Id DESC LIMIT 1)");
  if (std::regex_search(cmd, m, start)) {
    const int64_t after = std::stoll(m[1].str());
    // Walks from the highest Id down, so the newest later row is returned: with rows 42 and 43,
    // after 41 gives 43, and after 43 gives empty output with exit 0.
    for (auto it = audit.rbegin(); it != audit.rend(); ++it) {
      if (it->first > after) return Out(it->second + "\n");
    }
    return Out("");
  }
  // Unrecognised queries on an existing database answer 0 rather than failing.
  return Out("0\n");
}

// Unlike FakeDevice's, this logs nothing; commands go to `ran` and writes that pass both checks to
// `writes`.
base::Error FakeRuntimeHost::Fault(const std::string& op, const std::string& path) {
  return FailWith ? FailWith(op, path) : base::Error();
}

base::Expected<std::unique_ptr<remote::FileReader>> FakeRuntimeHost::Open(const std::string& path) {
  if (base::Error err = Fault("open", path)) return err;
  return files.Open(path);
}

base::Expected<std::vector<remote::FileInfo>> FakeRuntimeHost::ReadDir(const std::string& path) {
  if (base::Error err = Fault("readdir", path)) return err;
  // /proc is synthesised: one directory entry per process plus uptime, whose content comes from
  // the file the constructor added.
  if (path != "/proc") return files.ReadDir(path);
  std::vector<remote::FileInfo> out;
  for (const auto& [pid, p] : processes) out.push_back(remote::FileInfo{.Name = std::to_string(pid), .Mode = 040555});
  out.push_back(remote::FileInfo{.Name = "uptime", .Mode = 0100444});
  return out;
}

base::Expected<std::string> FakeRuntimeHost::ReadLink(const std::string& path) {
  if (base::Error err = Fault("readlink", path)) return err;
  std::smatch m;
  static const std::regex exe(R"(/proc/(\d+)/exe)");
  if (std::regex_match(path, m, exe)) {
    auto it = processes.find(std::stoi(m[1].str()));
    // A PID not in the table gives an SFTP-style readlink error, as for a process that has ended.
    if (it == processes.end()) return remote::SftpError("readlink", path, 2);
    return it->second.Exe + (it->second.Deleted ? " (deleted)" : "");
  }
  return files.ReadLink(path);
}

base::Expected<remote::FileInfo> FakeRuntimeHost::Stat(const std::string& path) {
  if (base::Error err = Fault("stat", path)) return err;
  auto st = files.Stat(path);
  // Only paths in `mtimes` are overridden; others keep the session's MTime.
  if (st && mtimes.count(path)) st->MTime = mtimes[path];
  return st;
}

base::Error FakeRuntimeHost::CreateExclusive(const std::string& path, const std::string& data, uint32_t perm) {
  // The whitelist comes before FailWith here, so a path outside it fails without FailWith being
  // asked.
  if (base::Error err = allowedWrite(path)) return err;
  if (base::Error err = Fault("create", path)) return err;
  // An existing path fails with its content and time left untouched.
  if (files.Exists(path)) return remote::SftpError("open", path, 4);
  files.AddFile(path, data, perm);
  mtimes[path] = clock;
  writes.push_back("create " + path);
  return {};
}

base::Error FakeRuntimeHost::MkdirAll(const std::string& path) {
  if (base::Error err = allowedWrite(path)) return err;
  if (base::Error err = Fault("mkdir", path)) return err;
  writes.push_back("mkdir " + path);
  if (base::Error err = files.MkdirAll(path, 0700)) return err;
  return files.Chmod(path, 0700);
}

base::Expected<TimePoint> FakeRuntimeHost::ModTime(const std::string& path) {
  // Goes through Stat, so FailWith sees "stat", not a modtime op, and `mtimes` overrides apply.
  auto st = Stat(path);
  if (!st) return st.error();
  return TimePoint(std::chrono::seconds(st->MTime));
}

base::Error FakeRuntimeHost::Remove(const std::string& path) {
  if (base::Error err = allowedWrite(path)) return err;
  if (base::Error err = Fault("remove", path)) return err;
  writes.push_back("remove " + path);
  return files.Remove(path);
}

base::Error FakeRuntimeHost::WriteFile(const std::string& path, const std::string& data, uint32_t perm) {
  if (base::Error err = allowedWrite(path)) return err;
  if (base::Error err = Fault("write", path)) return err;
  writes.push_back("write " + path);
  // Remove then AddFile replaces any existing file; Remove's error for a missing path is ignored.
  files.Remove(path);
  files.AddFile(path, data, perm);
  mtimes[path] = clock;
  return {};
}

}  // namespace kelva::configure::testing
