/*
 * Checks ReadHealth and its helpers against FakeHealth, which serves files from an in-memory
 * session and answers commands from an exact-string table. Healthy fills the fake with a running
 * controller. Each test then removes, replaces or breaks one part and checks which fields change.
 * The values -1, "unknown" and empty are what a part keeps when it cannot be read. The scanProc,
 * matches, processUpSecs and findSQLite tests drive those helpers directly through sftpFS or the
 * fake.
 */
#include "internal/configure/health.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "internal/remote/testing/memory_session.h"
#include "internal/timezone/timezone.h"

namespace kelva::configure {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using remote::Result;

constexpr char kTest[] = "/var/www/KELVA/test.db";
constexpr char kLog[] = "/var/www/KELVA/log.db";
constexpr char kSq[] = "/usr/bin/sqlite3 -readonly ";

// Builds the exact command line the reader sends for a query. For example, Sql(kTest, "SELECT 1")
// gives /usr/bin/sqlite3 -readonly /var/www/KELVA/test.db "SELECT 1". The fake matches whole
// strings, so any change in spacing or quoting leaves a query unanswered with 127.
std::string Sql(const char* db, const std::string& sql) { return kSq + std::string(db) + " \"" + sql + "\""; }

// Exit code defaults to 0 and stderr to empty, so Out("1\n") is a successful query that prints 1.
Result Out(std::string out, int code = 0, std::string err = "") {
  return Result{.Stdout = std::move(out), .Stderr = std::move(err), .Code = code};
}

// A controller as the reader sees it: files in a MemorySession (with mtimes
// set per path), commands answered from a table (unknown commands: 127, as a
// shell says for a missing program), every command recorded.
class FakeHealth : public Health {
 public:
  remote::MemorySession fs;
  std::map<std::string, Result> commands;
  // Commands listed here fail in transport: Run sets *err and returns an empty Result, which is
  // not the same as a nonzero exit status from the commands table.
  std::map<std::string, base::Error> commandErrors;
  // Modification times keyed by path, laid over what the session's Stat returns; a path the
  // session cannot stat stays an error.
  std::map<std::string, int64_t> mtimes;
  // Every command in call order, unanswered ones included, for Ran and for the read-only check.
  std::vector<std::string> ran;

  Result Run(const std::string& cmd, std::chrono::nanoseconds, base::Error* err) override {
    ran.push_back(cmd);
    // Transport errors are looked up first, so a command in both maps fails instead of answering.
    if (auto e = commandErrors.find(cmd); e != commandErrors.end()) {
      *err = e->second;
      return Result{};
    }
    auto it = commands.find(cmd);
    return it != commands.end() ? it->second : Out("", 127, "sh: 1: not found");
  }
  base::Expected<std::unique_ptr<remote::FileReader>> Open(const std::string& p) override { return fs.Open(p); }
  base::Expected<std::vector<remote::FileInfo>> ReadDir(const std::string& p) override { return fs.ReadDir(p); }
  base::Expected<std::string> ReadLink(const std::string& p) override { return fs.ReadLink(p); }
  base::Expected<remote::FileInfo> Stat(const std::string& p) override {
    auto st = fs.Stat(p);
    if (st && mtimes.count(p)) st->MTime = mtimes[p];
    return st;
  }
  bool Ran(const std::string& cmd) const { return std::find(ran.begin(), ran.end(), cmd) != ran.end(); }
};

// Fixed current time in Unix seconds; the tests derive the expected clock skew and zone values
// from it.
constexpr int64_t kNow = 1797364104;  // 2026-12-15 19:48:24 UTC
const auto kPCNow = std::chrono::system_clock::time_point(std::chrono::seconds(kNow));

// A running controller: the runtime as process 812 among others, its
// program, launcher, clock, zone list, space and both databases.
void Healthy(FakeHealth& h) {
  // /proc/self and /proc/2 have no exe link, and of the three links only 812's is the runtime,
  // which is the process the read reports.
  h.fs.AddDir("/proc/self");
  h.fs.AddSymlink("/proc/1/exe", "/usr/bin/perl");
  h.fs.AddSymlink("/proc/812/exe", "/usr/bin/cropctlbasic");
  h.fs.AddSymlink("/proc/900/exe", "/usr/sbin/lighttpd");
  h.fs.AddDir("/proc/2");  // a kernel thread: no exe link
  h.fs.AddFile("/proc/uptime", "5000.25 9000.00\n");
  // The name holds a blank and a ")": the fields count after the last one.
  h.fs.AddFile("/proc/812/stat", "812 (crop ctl) x) S 1 812 812 0 -1 4194560 1 0 0 0 1 1 0 0 -2 0 2 0 "
                                  "140000 1000 100 18446744073709551615\n");
  // The content holds a NUL, so its length of 27 is passed explicitly; the PLC_VER= marker gives
  // Version 15.0.1 and the length gives Size 27.
  h.fs.AddFile("/usr/bin/cropctlbasic", std::string("\x7f" "ELF....PLC_VER=15.0.1\0....", 27));
  h.mtimes["/usr/bin/cropctlbasic"] = 1764547200;  // 2025-12-01 00:00
  h.fs.AddFile("/usr/bin/sudo", "#!/bin/sh");
  h.fs.AddFile("/etc/init.d/lighttpd", "");
  h.fs.AddFile("/etc/init.d/runtime", "");
  // The controller clock answers 400 s ahead of kNow, which becomes SkewSecs 400.
  h.commands["/bin/date -u +%s"] = Out(std::to_string(kNow + 400) + "\n");
  // The blanks and the second line show that only the first line, trimmed, becomes Clock.TZ.
  h.fs.AddFile("/etc/TZ", "  CET-1CEST,M3.5.0,M10.5.0/3  \nsecond line\n");
  // Two zone lines, so ZoneCount is 2.
  h.fs.AddFile("/usr/share/zoneinfo/zoneinfos",
               "Europe/Berlin CET-1CEST,M3.5.0,M10.5.0/3 Europe/Berlin\nEurope/Paris CET-1CEST Europe/Paris\n");
  // The Available column, 64536 KiB, becomes 64536 * 1024 free bytes.
  h.commands["df -Pk /var/www"] = Out("Filesystem 1024-blocks Used Available Capacity Mounted on\n"
                                      "www 65536 1000 64536 2% /var/www\n");
  h.fs.AddFile(kTest, std::string(8192, 'x'));
  h.mtimes[kTest] = 1764594000;  // 2025-12-01 13:00
  h.fs.AddFile(kLog, std::string(4096, 'x'));
  h.commands["/usr/bin/sqlite3 -version"] = Out("3.40.1 2022-12-28\n");
  // SELECT 1 succeeds with -readonly, so the flag is kept and SQLiteReadonly is true.
  h.commands[Sql(kTest, "SELECT 1")] = Out("1\n");
  h.commands[Sql(kTest, "SELECT COUNT(*) FROM DOAddress WHERE Id != 1")] = Out("24\n");
  // A "\r\n" ending still parses as 2.
  h.commands[Sql(kTest, "SELECT COUNT(*) FROM AOAddress WHERE Id != 1")] = Out("2\r\n");
  h.commands[Sql(kTest, "SELECT COUNT(*) FROM AIAddress WHERE Id != 1")] = Out("2\n");
  h.commands[Sql(kTest, "SELECT COUNT(ID) FROM ControlPoint WHERE ID != 1")] = Out("5\n");
  h.commands[Sql(kTest,
                 "SELECT COUNT(*) FROM ControlPoint INNER JOIN DOAddress AS DOAddressImmersion ON "
                 "DOAddressImmersion.Id = DOAddressImmersionId INNER JOIN DOAddress AS DOAddressVentilation ON "
                 "DOAddressVentilation.Id = DOAddressVentilationId INNER JOIN RunCondition AS RunCondition1 ON "
                 "RunCondition1Id = RunCondition1.Id INNER JOIN RunCondition AS RunCondition2 ON RunCondition2Id "
                 "= RunCondition2.Id INNER JOIN RunCondition AS RunCondition3 ON RunCondition3Id = "
                 "RunCondition3.Id INNER JOIN RunCondition AS RunCondition4 ON RunCondition4Id = RunCondition4.Id "
                 "INNER JOIN RunCondition AS RunCondition5 ON RunCondition5Id = RunCondition5.Id WHERE "
                 "ControlPoint.Id != 1")] = Out("3\n");
  // One row of three counts split on "|": 0|2|0 gives the dangling immersion, ventilation and
  // run-condition counts in that order.
  h.commands[Sql(kTest,
                 "SELECT (SELECT COUNT(*) FROM ControlPoint WHERE Id != 1 AND DOAddressImmersionId NOT IN (SELECT "
                 "Id FROM DOAddress)), (SELECT COUNT(*) FROM ControlPoint WHERE Id != 1 AND "
                 "DOAddressVentilationId NOT IN (SELECT Id FROM DOAddress)), (SELECT COUNT(*) FROM ControlPoint "
                 "WHERE Id != 1 AND RunCondition1Id NOT IN (SELECT Id FROM RunCondition))")] = Out("0|2|0\n");
  h.commands[Sql(kTest, "PRAGMA quick_check")] = Out("ok\n");
  // Row count and last time stamp; the blanks around the time stamp are trimmed in LastEvent.
  h.commands[Sql(kLog, "SELECT COUNT(*), MAX(Timestamp) FROM ControlPointLogging")] =
      Out("1520| 2026-12-15 19:40:00 \n");
  h.commands[Sql(kLog, "PRAGMA quick_check")] = Out("ok\n");
}

TEST(ReadHealth, ReadsARunningController) {
  FakeHealth h;
  Healthy(h);
  model::HealthStatus s = ReadHealth(h, kPCNow);
  // UpSecs 3600 comes from /proc/uptime 5000.25 s minus start tick 140000, the 22nd stat field
  // counted after the last ")". At 100 ticks a second that tick is 1400 s, the same rate
  // ProcessUpSecs fits.
  EXPECT_EQ(s.Process, (model::ProcessState{.State = "running", .PID = 812, .Command = "/usr/bin/cropctlbasic",
                                            .UpSecs = 3600, .Source = "proc"}));
  EXPECT_EQ(s.Program, (model::ProgramFile{.Path = "/usr/bin/cropctlbasic", .Size = 27, .Modified = "2025-12-01",
                                          .Version = "15.0.1"}));
  EXPECT_EQ(s.Autostart, (model::Autostart{.State = "present", .Path = "/etc/init.d/runtime", .Sudo = "present"}));
  EXPECT_EQ(s.Clock.ControllerUTC, "2026-12-15 19:55:04");
  EXPECT_EQ(s.Clock.SkewSecs, 400);
  EXPECT_TRUE(s.Clock.Known);
  EXPECT_EQ(s.Clock.TZ, "CET-1CEST,M3.5.0,M10.5.0/3");
  EXPECT_EQ(s.Clock.ZoneCount, 2);
  EXPECT_EQ(s.Clock.ZonesMissing, timezone::CarriedCount() - 2);
  EXPECT_THAT(s.Clock.ZoneExamples, ElementsAre("Asia/Tashkent", "America/Santiago", "Asia/Almaty"));
  EXPECT_EQ(s.FreeBytes, 64536 * 1024LL);
  EXPECT_EQ(s.SQLite, "ok");
  EXPECT_TRUE(s.SQLiteReadonly);
  EXPECT_EQ(s.Counts, (model::RuntimeCounts{.Digital = 24, .AnalogOut = 2, .AnalogIn = 2, .Configured = 5,
                                           .Usable = 3, .Logged = 1520, .LastEvent = "2026-12-15 19:40:00",
                                           .DanglingImmersion = 0, .DanglingVentilation = 2,
                                           .DanglingRunCondition = 0}));
  ASSERT_EQ(s.Databases.size(), 2u);
  EXPECT_EQ(s.Databases[0], (model::DatabaseInfo{.Name = "Configuration", .Path = kTest, .Size = 8192,
                                                .Modified = "2025-12-01 13:00", .Check = "ok"}));
  EXPECT_EQ(s.Databases[1].Check, "ok");
  // ReadHealth leaves Host empty; ReadControllerHealth fills it in after the read.
  EXPECT_EQ(s.Host, "");
  // Nothing but the reader's own read-only commands ran.
  for (const auto& cmd : h.ran) {
    // sqlite3 -version is the one sqlite3 call allowed to run without -readonly.
    if (cmd.find("sqlite3") != std::string::npos && cmd != "/usr/bin/sqlite3 -version") {
      EXPECT_THAT(cmd, HasSubstr(" -readonly "));
    }
  }
}

TEST(ReadHealth, EveryFailureLeavesTheStartValues) {
  FakeHealth h;  // nothing answers: no files, every command "not found"
  // Only the sudo stat fails, and with an error other than absence, which keeps Sudo at "unknown"
  // where a missing file gives "missing".
  h.fs.FailWith = [](const std::string& op, const std::string& path) {
    return op == "stat" && path == "/usr/bin/sudo" ? remote::SftpError(op, path, 3) : base::Error();
  };
  model::HealthStatus s = ReadHealth(h, kPCNow);
  EXPECT_EQ(s.Process, (model::ProcessState{.State = "unknown"}));
  EXPECT_EQ(s.Program, model::ProgramFile{});
  EXPECT_EQ(s.Autostart, (model::Autostart{.State = "unknown", .Sudo = "unknown"}));
  EXPECT_EQ(s.Counts.Digital, -1);
  EXPECT_EQ(s.Counts.DanglingRunCondition, -1);
  EXPECT_EQ(s.FreeBytes, -1);
  EXPECT_EQ(s.SQLite, "unknown") << "no test.db: sqlite3 is not looked for";
  EXPECT_FALSE(h.Ran("/usr/bin/sqlite3 -version"));
  ASSERT_EQ(s.Databases.size(), 2u);
  EXPECT_EQ(s.Databases[0].Size, -1);
  EXPECT_EQ(s.Databases[0].Check, "unknown");
  EXPECT_FALSE(s.Clock.Known);
  EXPECT_EQ(s.Clock.ZoneCount, 0);
}

TEST(ScanProc, EntriesDeletedLinksAndLimits) {
  remote::MemorySession fs;
  sftpFS pfs(fs);
  // With no /proc at all, the error names the opendir of /proc.
  EXPECT_EQ(scanProc(pfs, std::chrono::steady_clock::time_point::max()).error().message().find("opendir /proc"), 0u)
      << "an unlistable /proc fails the scan";
  fs.AddDir("/proc/self");
  fs.AddDir("/proc/0");
  fs.AddDir("/proc/007x");
  // self, 0 and 007x are not usable process entries and have no links, so a /proc with nothing
  // readable still fails.
  EXPECT_EQ(scanProc(pfs, std::chrono::steady_clock::time_point::max()).error().message(), "does not exist");
  // The " (deleted)" suffix is cut off and recorded as Deleted. 41's empty target and 42 without a
  // link are dropped. Entries come back ordered by PID, so 7 comes before 40.
  fs.AddSymlink("/proc/40/exe", "/usr/bin/cropctlbasic (deleted)");
  fs.AddSymlink("/proc/41/exe", "");
  fs.AddDir("/proc/42");
  fs.AddSymlink("/proc/7/exe", "/usr/bin/plclinux_rt");
  auto got = scanProc(pfs, std::chrono::steady_clock::time_point::max());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_THAT(*got, ElementsAre(procEntry{.PID = 7, .Exe = "/usr/bin/plclinux_rt"},
                                procEntry{.PID = 40, .Exe = "/usr/bin/cropctlbasic", .Deleted = true}));
}

TEST(ScanProc, AtMost512ProcessesAndStopsAtTheDeadline) {
  remote::MemorySession fs;
  for (int pid = 1; pid <= 600; ++pid) fs.AddSymlink("/proc/" + std::to_string(pid) + "/exe", "/bin/sh");
  sftpFS pfs(fs);
  auto all = scanProc(pfs, std::chrono::steady_clock::time_point::max());
  ASSERT_TRUE(all);
  // 600 processes exist, but the default scan stops at 512.
  EXPECT_EQ(all->size(), 512u);

  // Every link read takes a second of the fake clock; the deadline is 10 s away.
  struct Slow : procFS {
    procFS& fs;
    base::FakeClock& clock;
    Slow(procFS& f, base::FakeClock& c) : fs(f), clock(c) {}
    base::Expected<std::unique_ptr<remote::FileReader>> Open(const std::string& p) override { return fs.Open(p); }
    base::Expected<std::vector<remote::FileInfo>> ReadDir(const std::string& p) override { return fs.ReadDir(p); }
    base::Expected<std::string> ReadLink(const std::string& p) override {
      clock.Advance(1s);
      return fs.ReadLink(p);
    }
    base::Expected<remote::FileInfo> Stat(const std::string& p) override { return fs.Stat(p); }
  };
  base::FakeClock clock;
  Slow slow(pfs, clock);
  // At 1 s per readlink with the deadline 10 s ahead, the scan stops after 10 entries and returns
  // them without an error.
  auto some = scanProc(slow, clock.SteadyNow() + 10s, clock);
  ASSERT_TRUE(some);
  EXPECT_EQ(some->size(), 10u);
}

// The install's stop decides on a scan: there, a list not read whole fails
// instead of leaving out what it could not read.
TEST(ScanProc, WholeReadsEveryProcessOrFails) {
  remote::MemorySession fs;
  for (int pid = 1; pid <= 600; ++pid) fs.AddSymlink("/proc/" + std::to_string(pid) + "/exe", "/bin/sh");
  fs.AddSymlink("/proc/900/exe", "/usr/bin/cropctlbasic");
  fs.AddDir("/proc/901");  // a process that ended: its link is gone
  sftpFS pfs(fs);
  const auto forever = std::chrono::steady_clock::time_point::max();
  // Whole mode has no 512 cap: 600 shells plus 900 give 601. 901, whose link is gone, is dropped
  // instead of failing the scan.
  auto all = scanProc(pfs, forever, base::Clock::Real(), ScanMode::Whole);
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(all->size(), 601u);
  EXPECT_EQ(all->back(), (procEntry{.PID = 900, .Exe = "/usr/bin/cropctlbasic"}));

  fs.FailWith = [](const std::string& op, const std::string& path) {
    return op == "readlink" && path == "/proc/900/exe" ? base::Error("connection reset") : base::Error();
  };
  // In Whole mode one failed readlink fails the whole scan, with the path in the message; the
  // default mode below still returns the first 512.
  EXPECT_EQ(scanProc(pfs, forever, base::Clock::Real(), ScanMode::Whole).error().message(),
            "reading /proc/900/exe: connection reset");
  auto partial = scanProc(pfs, forever);
  ASSERT_TRUE(partial) << "the health reader still gets what could be read";
  EXPECT_EQ(partial->size(), 512u);
  fs.FailWith = nullptr;

  base::FakeClock clock;
  struct Slow : sftpFS {
    base::FakeClock& clock;
    Slow(remote::MemorySession& s, base::FakeClock& c) : sftpFS(s), clock(c) {}
    base::Expected<std::string> ReadLink(const std::string& p) override {
      clock.Advance(1s);
      return sftpFS::ReadLink(p);
    }
  } slow(fs, clock);
  // 602 counts every numeric entry under /proc (1 to 600, 900 and 901), of which 10 were read
  // before the deadline.
  EXPECT_EQ(scanProc(slow, clock.SteadyNow() + 10s, clock, ScanMode::Whole).error().message(),
            "the process list was not read whole in time (10 of 602 processes)");
}

TEST(Matches, LastPathElementLowerCased) {
  const struct {
    std::string exe;
    std::string want;
  } cases[] = {
      {"/usr/bin/cropctlbasic", "cropctl"},
      {"/opt/old/CROPCTL", "cropctl"},
      {"/usr/bin/cropctl/", "cropctl"},
      {"/usr/lib/cropctl/helper", ""},
      {"///", ""},
      {"", ""},
      {"/usr/bin/codesys3", "codesys3"},
      {"/usr/bin/codesyscontrol.bin", "codesyscontrol"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exe);
    procEntry e{.PID = 1, .Exe = c.exe};
    // The runtime pattern is tried first, and the PLC patterns only when it gives nothing. The
    // result is the matched name, so CROPCTL gives cropctl and codesyscontrol.bin gives
    // codesyscontrol.
    std::string got = matches(e, kRuntimePattern);
    if (got.empty()) got = matches(e, kPLCPatterns);
    EXPECT_EQ(got, c.want);
  }
  // A lone pattern passed as a string_view is returned as given when it matches, even for these
  // degenerate paths.
  EXPECT_EQ(matches(procEntry{.Exe = "///"}, std::string_view("/")), "/");
  EXPECT_EQ(matches(procEntry{.Exe = ""}, std::string_view(".")), ".");
}

// Uptime comes from the kernel's counters, not the time stamp of /proc/PID
// (which is when something first looked at the process) and not any clock.
TEST(ProcessUpSecs, FromUptimeAndStartTicks) {
  remote::MemorySession fs;
  sftpFS pfs(fs);
  fs.AddFile("/proc/uptime", "100.99 50.00\n");
  fs.AddFile("/proc/9/stat", "9 (sh) S 1 9 9 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 2599 0 0\n");
  // Uptime 100.99 s minus start tick 2599 (25.99 s at 100 ticks a second) gives 75, truncated to
  // whole seconds.
  EXPECT_EQ(processUpSecs(pfs, 9), 75);
  fs.AddFile("/proc/10/stat", "10 (sh) S 1 9\n");
  EXPECT_EQ(processUpSecs(pfs, 10), 0) << "too few fields";
  EXPECT_EQ(processUpSecs(pfs, 11), 0) << "no such process";
  fs.AddFile("/proc/12/stat", "12 (sh) S 1 9 9 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 99999 0 0\n");
  // 99999 ticks is 999.99 s, later than the 100.99 s uptime; such an age is reported as 0.
  EXPECT_EQ(processUpSecs(pfs, 12), 0) << "started after the uptime was read";
}

// With no /proc entries the scan fails, so the reader falls back to pidof. It asks for
// cropctlbasic, then cropctl, then the PLC names, and takes the first PID of the output, as 1234
// from "1234 99".
TEST(ReadHealth, PidofWhenTheProcessListCannotBeRead) {
  const struct {
    const char* name;
    std::map<std::string, Result> pidof;
    model::ProcessState want;
  } cases[] = {
      {"neither pidof runs", {}, {.State = "unknown"}},
      {"pidof finds the runtime",
       {{"/bin/pidof cropctlbasic", Out("1234 99\n")}},
       {.State = "running", .PID = 1234, .Source = "pidof"}},
      {"the older program",
       {{"/bin/pidof cropctlbasic", Out("", 1)}, {"/bin/pidof cropctl", Out("77\n")}},
       {.State = "running", .PID = 77, .Source = "pidof"}},
      {"stopped while the PLC runtime runs",
       {{"/bin/pidof cropctlbasic", Out("", 1)},
        {"/bin/pidof cropctl", Out("", 1)},
        {"/bin/pidof plclinux_rt", Out("", 1)},
        {"/bin/pidof codesys3", Out("812\n")}},
       {.State = "stopped", .BusOwner = "codesys3", .BusPID = 812, .Source = "pidof"}},
      {"output that is not a number", {{"/bin/pidof cropctlbasic", Out("\xff\xfe x\n")}},
       {.State = "stopped", .Source = "pidof"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHealth h;
    h.commands = c.pidof;
    // The state is unknown only when no pidof runs at all; an answer that yields no PID leaves it
    // stopped, naming a PLC owner when one is found.
    EXPECT_EQ(ReadHealth(h, kPCNow).Process, c.want);
  }
}

TEST(ReadHealth, ProgramFileAndItsMarker) {
  {
    FakeHealth h;
    h.fs.AddDir("/usr/bin/cropctlbasic");
    h.fs.AddFile("/usr/bin/cropctl", "old PLC_VER=9.2a");
    EXPECT_EQ(ReadHealth(h, kPCNow).Program.Version, "9.2a") << "a directory is skipped; a whole file's end counts";
  }
  {
    // A marker cut by the 4 MiB read window of a longer file is not taken.
    FakeHealth h;
    // The file is 4194306 bytes and the marker starts at byte 4194292, so the 4 MiB window ends 12
    // bytes into it, at "PLC_VER=15.0". No Version is reported instead of that cut one.
    std::string big(4194304 - 12, 'x');
    big += "PLC_VER=15.0.1";
    h.fs.AddFile("/usr/bin/cropctlbasic", big);
    model::ProgramFile p = ReadHealth(h, kPCNow).Program;
    EXPECT_EQ(p.Path, "/usr/bin/cropctlbasic");
    EXPECT_EQ(p.Size, int64_t(big.size()));
    EXPECT_EQ(p.Version, "");
  }
  {
    FakeHealth h;
    h.fs.AddFile("/usr/bin/cropctlbasic", "PLC_VER=1");
    // Every read fails, so the path found by stat is kept but no Version is taken.
    h.fs.FailWith = [](const std::string& op, const std::string&) {
      return op == "read" ? base::Error("read failed") : base::Error();
    };
    model::ProgramFile p = ReadHealth(h, kPCNow).Program;
    EXPECT_EQ(p.Path, "/usr/bin/cropctlbasic");
    EXPECT_EQ(p.Version, "");
  }
}

TEST(ReadHealth, AutostartLaunchersAndSudo) {
  {
    FakeHealth h;  // only /etc/rc.d can be listed
    // The lighttpd entry is passed over and S98_Runtime is taken as the launcher; no /usr/bin/sudo
    // gives Sudo "missing".
    h.fs.AddFile("/etc/rc.d/S20_lighttpd", "");
    h.fs.AddFile("/etc/rc.d/S98_Runtime", "");
    model::Autostart a = ReadHealth(h, kPCNow).Autostart;
    EXPECT_EQ(a, (model::Autostart{.State = "present", .Path = "/etc/rc.d/S98_Runtime", .Sudo = "missing"}));
  }
  {
    FakeHealth h;
    h.fs.AddFile("/etc/init.d/lighttpd", "");
    // A launcher for another service does not count, so State is "missing".
    h.fs.AddFile("/etc/rc5.d/S01_other", "");
    EXPECT_EQ(ReadHealth(h, kPCNow).Autostart.State, "missing");
  }
}

TEST(ReadHealth, SpaceFallsBackToPlainDf) {
  FakeHealth h;
  // -P is refused with exit 1, so the reader retries with plain -k: Available 8 KiB gives 8192
  // bytes.
  h.commands["df -Pk /var/www"] = Out("", 1, "df: unrecognized option '-P'");
  h.commands["df -k /var/www"] = Out("Filesystem 1K-blocks Used Available Use% Mounted on\nwww 10 2 8 20% /var/www\n");
  EXPECT_EQ(ReadHealth(h, kPCNow).FreeBytes, 8192);
  // Output without a data row leaves FreeBytes at -1.
  h.commands["df -k /var/www"] = Out("garbage\n");
  EXPECT_EQ(ReadHealth(h, kPCNow).FreeBytes, -1);
}

TEST(ReadHealth, ClockThatCannotBeRead) {
  FakeHealth h;
  // Output that is not a number of seconds leaves the clock unknown, with no ControllerUTC.
  h.commands["/bin/date -u +%s"] = Out("Mon Dec 15\n");
  model::ClockState c = ReadHealth(h, kPCNow).Clock;
  EXPECT_FALSE(c.Known);
  EXPECT_EQ(c.ControllerUTC, "");
  // A controller an hour behind gives a skew of -3600.
  h.commands["/bin/date -u +%s"] = Out(std::to_string(kNow - 3600) + "\n");
  c = ReadHealth(h, kPCNow).Clock;
  EXPECT_TRUE(c.Known);
  EXPECT_EQ(c.SkewSecs, -3600);
}

TEST(FindSQLite, CandidatesInOrderAndTheReadonlyFlag) {
  const std::string plain = "/bin/sqlite3 /var/www/KELVA/test.db \"SELECT 1\"";
  {
    FakeHealth h;
    // /usr/bin/sqlite3 answers 127 here and is passed over. /bin/sqlite3 runs but refuses
    // -readonly, and SELECT 1 without the flag succeeds, so Readonly is false and later command
    // lines omit the flag.
    h.commands["/bin/sqlite3 -version"] = Out("3.7.0\n");
    h.commands["/bin/sqlite3 -readonly /var/www/KELVA/test.db \"SELECT 1\""] =
        Out("", 1, "sqlite3: Error: unknown option: -readonly");
    h.commands[plain] = Out("1\n");
    SQLiteCommand sq = findSQLite(h);
    EXPECT_TRUE(sq.Found);
    EXPECT_EQ(sq.Command, "/bin/sqlite3");
    EXPECT_FALSE(sq.Readonly);
    EXPECT_EQ(sqliteCommandLine(sq, kTest, "SELECT 2"), "/bin/sqlite3 /var/www/KELVA/test.db \"SELECT 2\"");
  }
  {
    FakeHealth h;  // the first that runs fails both tries: later candidates are not tried
    // Exit 2 means the candidate exists but failed, and the search stops there instead of moving
    // on to bare sqlite3.
    h.commands["/usr/bin/sqlite3 -version"] = Out("", 2);
    h.commands["sqlite3 -version"] = Out("3.40\n");
    EXPECT_FALSE(findSQLite(h).Found);
    EXPECT_FALSE(h.Ran("sqlite3 -version"));
  }
}

TEST(ReadHealth, NoSqlite3StillReportsTheFiles) {
  FakeHealth h;
  Healthy(h);
  // Without the sqlite3 answer no query runs: counts stay -1 and Check stays unknown, while sizes
  // and journal files come from the file session alone.
  h.commands.erase("/usr/bin/sqlite3 -version");
  // Journal files are reported by suffix beside each database, -wal before -shm for log.db.
  h.fs.AddFile(std::string(kTest) + "-journal", "j");
  h.fs.AddFile(std::string(kLog) + "-wal", "w");
  h.fs.AddFile(std::string(kLog) + "-shm", "s");
  model::HealthStatus s = ReadHealth(h, kPCNow);
  EXPECT_EQ(s.SQLite, "missing");
  EXPECT_EQ(s.Counts.Digital, -1);
  EXPECT_EQ(s.Counts.Logged, -1);
  EXPECT_EQ(s.Databases[0].Size, 8192);
  EXPECT_THAT(s.Databases[0].Journal, ElementsAre("-journal"));
  EXPECT_THAT(s.Databases[1].Journal, ElementsAre("-wal", "-shm"));
  EXPECT_EQ(s.Databases[0].Check, "unknown");
}

TEST(ReadHealth, IntegrityCheckOutcomes) {
  const struct {
    const char* name;
    Result result;
    bool runError;
    bool hotJournal;  // a -journal beside test.db
    std::string check, detail;
  } cases[] = {
      {"ok", Out("ok\n"), false, false, "ok", ""},
      {"problems listed", Out("*** in database main ***\nPage 3: btreeInitPage() returns error code 11\n"), false,
       false, "failed", "*** in database main ***\nPage 3: btreeInitPage() returns error code 11"},
      {"malformed", Out("", 11, "Error: database disk image is malformed\n"), false, false, "failed",
       "Error: database disk image is malformed"},
      {"failure on stdout only", Out(" Parse error \n", 1, ""), false, false, "failed", "Parse error"},
      {"locked", Out("", 5, "Error: in prepare, database is locked (5)\n"), false, false, "unknown",
       "Error: in prepare, database is locked (5)"},
      {"busy", Out("", 5, "BUSY"), false, false, "unknown", "BUSY"},
      {"no exit status", Out(""), true, false, "unknown", ""},
      {"hot journal, read-only", Out("", 8, "Error: in prepare, attempt to write a readonly database (8)\n"), false,
       true, "unknown", "Error: in prepare, attempt to write a readonly database (8)"},
      {"read-only failure without a journal", Out("", 8, "Error: attempt to write a readonly database (8)"),
       false, false, "failed", "Error: attempt to write a readonly database (8)"},
      {"bytes that are not text", Out("\xff\xfe\n"), false, false, "failed", "\xff\xfe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHealth h;
    Healthy(h);
    if (c.hotJournal) h.fs.AddFile(std::string(kTest) + "-journal", "hot");
    // Exit 5 (locked or busy), a transport error, and exit 8 with a -journal beside the file all
    // give unknown. Exit 8 without a journal, exits 11 and 1, and any output other than ok give
    // failed. Detail is stderr, or stdout when stderr is empty, trimmed of surrounding blanks and
    // newlines.
    const std::string cmd = Sql(kTest, "PRAGMA quick_check");
    if (c.runError) {
      h.commandErrors[cmd] = base::Error("ssh: connection lost");
    } else {
      h.commands[cmd] = c.result;
    }
    model::DatabaseInfo d = ReadHealth(h, kPCNow).Databases[0];
    EXPECT_EQ(d.Check, c.check);
    EXPECT_EQ(d.CheckDetail, c.detail);
  }
}

TEST(ReadHealth, CountsThatDoNotParse) {
  FakeHealth h;
  Healthy(h);
  // An error exit and the non-integer 2.5 both give -1, while AnalogOut keeps its answer.
  h.commands[Sql(kTest, "SELECT COUNT(*) FROM DOAddress WHERE Id != 1")] = Out("", 1, "no such table: DOAddress");
  h.commands[Sql(kTest, "SELECT COUNT(*) FROM AIAddress WHERE Id != 1")] = Out("2.5\n");
  for (auto& [cmd, r] : h.commands) {
    // Two fields where three are expected fail the whole row, and "0|" reads as zero logged rows
    // with no last event.
    if (cmd.find("NOT IN") != std::string::npos) r = Out("1|x\n");
    if (cmd.find("MAX(Timestamp)") != std::string::npos) r = Out("0|\n");
  }
  model::HealthStatus s = ReadHealth(h, kPCNow);
  EXPECT_EQ(s.Counts.Digital, -1);
  EXPECT_EQ(s.Counts.AnalogIn, -1);
  EXPECT_EQ(s.Counts.AnalogOut, 2);
  EXPECT_EQ(s.Counts.DanglingImmersion, -1) << "two parts are not three";
  EXPECT_EQ(s.Counts.DanglingRunCondition, -1);
  EXPECT_EQ(s.Counts.Logged, 0);
  EXPECT_EQ(s.Counts.LastEvent, "");

  for (auto& [cmd, r] : h.commands) {
    // With three fields each one parses on its own, so x gives -1 only for ventilation.
    if (cmd.find("NOT IN") != std::string::npos) r = Out("1|x|3\n");
  }
  s = ReadHealth(h, kPCNow);
  EXPECT_EQ(s.Counts.DanglingImmersion, 1);
  EXPECT_EQ(s.Counts.DanglingVentilation, -1);
  EXPECT_EQ(s.Counts.DanglingRunCondition, 3);
}

TEST(ReadHealth, LogDbWithoutTestDb) {
  FakeHealth h;
  Healthy(h);
  // Without test.db, sqlite3 is never looked for, so log.db keeps its size but gets no count.
  ASSERT_FALSE(h.fs.Remove(kTest).failed());
  model::HealthStatus s = ReadHealth(h, kPCNow);
  EXPECT_EQ(s.Databases[0].Size, -1);
  EXPECT_EQ(s.Databases[1].Size, 4096);
  EXPECT_EQ(s.SQLite, "unknown");
  EXPECT_EQ(s.Counts.Logged, -1);
  EXPECT_FALSE(h.Ran("/usr/bin/sqlite3 -version"));
}

}  // namespace
}  // namespace kelva::configure
