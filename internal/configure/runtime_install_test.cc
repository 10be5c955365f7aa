/*
 * Exercises InstallRuntime and its step helpers against FakeRuntimeHost, a simulated controller
 * whose files, processes, commands and failures each test scripts. The Install fixture builds
 * every request so that Emit records events, Sleep only adds to a counted clock and fires AtWatch
 * hooks once the watch ("check" running) has lasted long enough, and Critical records where the
 * span without a runtime opens and closes. Table tests reset the host, events and hook state per
 * case. They then compare the step sequence, the last event's outcome, message, detail and backup,
 * and what remains on the fake controller: program bytes, staged copy, lock, backup folder and
 * running PIDs. The last tests call the connection wrapper and the helpers of runtime_steps.h
 * directly.
 */
#include "internal/configure/runtime_install.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/archive/runtime.h"
#include "internal/base/crypto.h"
#include "internal/configure/lock.h"
#include "internal/configure/runtime_steps.h"
#include "internal/configure/testing/fake_runtime_host.h"

namespace kelva::configure {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::FakeProgram;
using testing::FakeRuntimeHost;

// Every test program is padded to exactly this size, which gives the free-space bound fixed
// numbers: three times the size plus 1 MiB is 3 × 8192 + 1048576 = 1073152 bytes.
constexpr int64_t kProgramSize = 8192;
const TimePoint kStart = TimePoint(std::chrono::seconds(1714558830));  // 2024-05-01 10:20:30 UTC
// The backup folder that the install names after kStart as a 14-digit UTC stamp, year to second;
// it must stay in step with kStart.
constexpr char kDir[] = "/root/kelva-deploy/20240501102030";

// Builds a fake runtime of the given version, with or without the event-log marker (audit), padded
// with 'x' to kProgramSize. The default reads as 15.0.1, while the fake host starts out running
// 15.0.0, so a plain run is an upgrade.
std::string Program(const std::string& version = "15.0.1", bool audit = true) {
  std::string p = FakeProgram(version, audit);
  return p + std::string(size_t(kProgramSize) - p.size(), 'x');
}

// A command result carrying only an exit code and stderr, for OnRun overrides that fake a failing
// command; the detail texts show it rendered as "exit <code> <stderr>".
remote::Result Exit(int code, std::string err = "") {
  return remote::Result{.Stderr = std::move(err), .Code = code};
}

// One install against the fake controller. Sleeping advances a clock of the
// test's own; hooks fire once the watch has run that long.
class Install : public ::testing::Test {
 public:
  // Table tests assign a fresh FakeRuntimeHost() per case, so one case's files, processes and
  // hooks do not carry into the next.
  FakeRuntimeHost host;
  std::string program = Program();
  std::vector<model::Event> events;
  // Every requested pause, in order, so tests can count the looks (twelve 10 s pauses for the
  // default watch) and the stop's 500 ms waits.
  std::vector<std::chrono::nanoseconds> sleeps;
  // The test's clock: the sum of every pause requested so far. Nothing actually sleeps.
  std::chrono::nanoseconds slept{0};
  // The value of slept when the "check running" event arrived. It stays unset until then, and no
  // hook fires while it is unset.
  std::optional<std::chrono::nanoseconds> watchStart;
  // Pending (offset into the watch, action) pairs. Each fires once, on the first pause that brings
  // the watch to or past its offset, and is then erased.
  std::vector<std::pair<std::chrono::seconds, std::function<void()>>> hooks;
  std::vector<std::string> spans;  // "in"/"out" with the commands run before it

  void AtWatch(std::chrono::seconds s, std::function<void()> fn) { hooks.emplace_back(s, std::move(fn)); }

  // Builds a request for the current `program`, with Info from InspectRuntime so that its digest
  // matches, and wires Emit, Sleep and Critical to the fixture's recorders. Watch and Poll stay 0,
  // so the job's defaults of 120 s and 10 s apply unless a test sets them.
  RuntimeInstallRequest Request(bool reinstall = false) {
    RuntimeInstallRequest r{
        .Program = program,
        .Info = archive::InspectRuntime(program).value(),
        .Updater = "14.33",
        .Now = kStart,
        .Reinstall = reinstall,
    };
    // A fixed source, so the manifest's "source" field has a known value to compare against.
    r.Info.Source = "abc1234";
    r.Emit = [this](const model::Event& e) {
      events.push_back(e);
      // Marks the watch's start on the test clock; AtWatch offsets count from here, not from the
      // start of the job.
      if (e.Step == kCheck && e.State == "running") watchStart = slept;
    };
    r.Sleep = [this](std::chrono::nanoseconds d) {
      sleeps.push_back(d);
      slept += d;
      // Pauses before the watch, such as the stop's 500 ms waits, only advance the clock.
      if (!watchStart) return;
      for (auto it = hooks.begin(); it != hooks.end();) {
        if (slept - *watchStart >= it->first) {
          // The action is moved out and its entry erased before it runs, so it fires exactly once.
          auto fn = std::move(it->second);
          it = hooks.erase(it);
          fn();
        } else {
          ++it;
        }
      }
    };
    // Records each span change together with the last command run before it, so a test can see
    // which command opened or closed the span.
    r.Critical = [this](bool in) { spans.push_back((in ? "in after " : "out after ") + host.ran.back()); };
    return r;
  }
  std::string Run(bool reinstall = false) { return InstallRuntime(host, Request(reinstall)); }
  std::string Run(const RuntimeInstallRequest& r) { return InstallRuntime(host, r); }

  const model::Event& Last() const { return events.back(); }
  // Flattens the events to "step state" strings for ElementsAre comparisons.
  std::vector<std::string> Steps() const {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.Step + " " + e.State);
    return out;
  }
  // host.writes logs each write-side operation as "<op> <path>" (create, write, remove, ...), so
  // this asks whether that exact operation happened.
  bool Wrote(const std::string& op) const {
    return std::find(host.writes.begin(), host.writes.end(), op) != host.writes.end();
  }
};

// The default run: two events per step, a 120 s watch polled every 10 s, the old runtime (PID 812)
// ended by TERM alone, and the new one started as PID 2000.
TEST_F(Install, ReplacesTheRuntimeWatchesItAndKeepsTheBackup) {
  const std::string old = *host.files.Content(kRuntimePath);
  EXPECT_EQ(Run(), kSuccess);
  EXPECT_THAT(Steps(), ElementsAre("preflight running", "preflight ok", "backup running", "backup ok",
                                   "stage running", "stage ok", "switch running", "switch ok", "check running",
                                   "check ok"));
  // Indexes 4, 6 and 8 are the "running" events of stage, switch and check, since every step
  // before them emitted exactly two events.
  EXPECT_EQ(events[4].Message, "Copying 15.0.1 to the controller");
  EXPECT_EQ(events[6].Message, "Stopping the runtime and starting 15.0.1; the outputs pause for a few seconds");
  EXPECT_EQ(events[8].Message, "Watching 15.0.1 for 120 s, then reading its start in the event log");
  EXPECT_EQ(events[3].Backup, kDir);
  EXPECT_EQ(Last().Outcome, kSuccess);
  EXPECT_EQ(Last().OutcomeMessage, std::string("The controller now runs 15.0.1. The previous runtime and the "
                                               "databases are backed up in ") + kDir + ".");
  EXPECT_EQ(Last().Backup, kDir);
  for (const auto& e : events) EXPECT_EQ(e.Percent, 0);

  EXPECT_EQ(host.files.Content(kRuntimePath), program);
  EXPECT_FALSE(host.files.Exists(kRuntimeStaged));
  EXPECT_EQ(host.RuntimePIDs(), std::vector<int>{2000});
  // mostRunning is the highest number of runtimes alive at one time; 1 shows that the old runtime
  // was gone before the new one started.
  EXPECT_EQ(host.mostRunning, 1u);
  EXPECT_TRUE(host.Ran("/bin/kill 812"));
  // No KILL was sent, because this fake runtime ends on TERM.
  EXPECT_FALSE(host.Ran("/bin/kill -9 812"));
  EXPECT_TRUE(host.Ran("/etc/init.d/runtime"));

  // The backup: the previous program as it was, both databases, the manifest last.
  EXPECT_EQ(host.files.Content(std::string(kDir) + "/cropctlbasic"), old);
  // The saved program keeps its executable bits, while the backup folder and kDeployRoot get 0700
  // from MkdirAll, and the manifest gets 0600.
  EXPECT_EQ(*host.files.ModeOf(std::string(kDir) + "/cropctlbasic") & 0777, 0755u);
  EXPECT_EQ(*host.files.ModeOf(kDir) & 0777, 0700u);
  EXPECT_EQ(*host.files.ModeOf(kDeployRoot) & 0777, 0700u);
  EXPECT_TRUE(host.files.Exists(std::string(kDir) + "/test.db"));
  EXPECT_TRUE(host.files.Exists(std::string(kDir) + "/log.db"));
  EXPECT_EQ(*host.files.ModeOf(std::string(kDir) + "/manifest.json") & 0777, 0600u);
  EXPECT_EQ(host.files.Content(std::string(kDir) + "/manifest.json"),
            "{\n"
            "  \"created\": \"2024-05-01T10:20:30Z\",\n"
            "  \"updater\": \"14.33\",\n"
            "  \"from\": \"15.0.0\",\n"
            "  \"fromSha256\": \"" + base::Sha256Hex(old) + "\",\n"
            "  \"to\": \"15.0.1\",\n"
            "  \"toSha256\": \"" + base::Sha256Hex(program) + "\",\n"
            "  \"source\": \"abc1234\",\n"
            "  \"pid\": 812,\n"
            "  \"databases\": \"test.db and log.db, with sqlite3 .backup\"\n"
            "}\n");
  // Iterators into host.writes compare by position: the manifest must be written before the staged
  // program, and no write before the manifest may touch /usr.
  auto manifest = std::find(host.writes.begin(), host.writes.end(), "write " + std::string(kDir) + "/manifest.json");
  auto staged = std::find(host.writes.begin(), host.writes.end(), "write " + std::string(kRuntimeStaged));
  EXPECT_LT(manifest, staged) << "the backup is complete before anything is staged";
  for (auto it = host.writes.begin(); it != manifest; ++it) EXPECT_THAT(*it, Not(HasSubstr("write /usr")));

  // 13 looks 10 s apart; the lock released after the last event.
  EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), 10s), 12);
  EXPECT_FALSE(host.files.Exists(kLockPath));
  // The lock was both created and removed, and nothing is left at its path.
  EXPECT_TRUE(Wrote("create " + std::string(kLockPath)));
  EXPECT_TRUE(Wrote("remove " + std::string(kLockPath)));
}

// Watch 6 s and poll 2 s give looks at 0, 2, 4 and 6 s, which is three 2 s pauses. The new build
// has no event-log marker, so the watch message leaves out reading the start and no AuditEvent
// query runs.
TEST_F(Install, AShortWatchAndNoEventLogInTheNewBuild) {
  program = Program("15.0.1", false);
  RuntimeInstallRequest r = Request();
  r.Watch = 6s;
  r.Poll = 2s;
  EXPECT_EQ(Run(r), kSuccess);
  EXPECT_EQ(events[8].Message, "Watching 15.0.1 for 6 s");
  EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), 2s), 3);
  for (const auto& cmd : host.ran) EXPECT_THAT(cmd, Not(HasSubstr("AuditEvent"))) << "no mark without the marker";
}

// Every stop, rename and start of a runtime happens inside the span that
// closing the window waits for; the watch happens outside it.
TEST_F(Install, TheSpanWithoutARuntimeIsAnnounced) {
  bool inside = false;
  int entered = 0;
  RuntimeInstallRequest r = Request();
  r.Critical = [&](bool in) {
    // Critical must alternate: it never reports the same state twice in a row.
    EXPECT_NE(in, inside);
    inside = in;
    entered += in;
  };
  // The new runtime (PID 2000) vanishes as soon as it is started. That fails the watch and forces
  // a restore, so the span is entered twice.
  host.OnStart = [this](int pid) { if (pid == 2000) host.processes.erase(pid); };
  std::vector<std::string> outside;
  host.OnRun = [&](const std::string& cmd) -> std::optional<remote::Result> {
    // Any stop, rename or launcher run counts as switching, and each one must happen while the
    // span is open.
    const bool switching = cmd.rfind("/bin/kill ", 0) == 0 || cmd.rfind("/bin/mv ", 0) == 0 || cmd == "/etc/init.d/runtime";
    if (switching && !inside) outside.push_back(cmd);
    return std::nullopt;
  };
  std::vector<bool> watchedInside;
  host.FailWith = [&](const std::string& op, const std::string& p) {
    // Records the span state at each /proc listing made while check is the latest step. Here
    // FailWith only observes and fails nothing.
    if (op == "readdir" && p == "/proc" && watchStart && events.back().Step == kCheck) watchedInside.push_back(inside);
    return base::Error();
  };
  EXPECT_EQ(Run(r), kRestored);
  // gtest streams the message only when the expectation fails, so front() is never reached on an
  // empty vector.
  EXPECT_TRUE(outside.empty()) << outside.front();
  EXPECT_EQ(entered, 2) << "the switch, then the restore";
  EXPECT_FALSE(inside);
  // The first look and the ten looks for a runtime that may still be starting.
  EXPECT_THAT(watchedInside, ::testing::AllOf(::testing::SizeIs(11), ::testing::Each(false)));
}

// One preflight refusal: a name for SCOPED_TRACE, a setup that breaks the host or the request, and
// the text expected before " Nothing was changed.".
struct Refused {
  const char* name;
  std::function<void(FakeRuntimeHost&, RuntimeInstallRequest&)> setup;
  std::string message;
};

TEST_F(Install, RefusalsChangeNothing) {
  // Exit code 127 with "not found" is what a shell reports for a missing command; every sqlite3
  // invocation fails this way.
  const auto noSQLite = [](const std::string& cmd) -> std::optional<remote::Result> {
    if (cmd.find("sqlite3") != std::string::npos) return Exit(127, "not found");
    return std::nullopt;
  };
  const std::vector<Refused> cases = {
      {"carried program damaged", [](FakeRuntimeHost&, RuntimeInstallRequest& r) { r.Info.SHA256 = std::string(64, '0'); },
       "The runtime in this Updater is damaged."},
      {"carried program no program", [](FakeRuntimeHost&, RuntimeInstallRequest& r) { r.Program = "#!/bin/sh"; },
       "The runtime in this Updater is damaged."},
      {"no listing", [](FakeRuntimeHost& h, RuntimeInstallRequest&) {
         // Only the /proc listing fails; every other read passes.
         h.FailWith = [](const std::string& op, const std::string& p) {
           return op == "readdir" && p == "/proc" ? base::Error("permission denied") : base::Error();
         };
       }, "Could not list the running processes."},
      {"no program", [](FakeRuntimeHost& h, RuntimeInstallRequest&) {
         // Only the older name /usr/bin/cropctl holds a program. Preflight looks for kRuntimePath
         // itself and is not satisfied by another name.
         h.files.Remove(kRuntimePath);
         h.files.AddFile("/usr/bin/cropctl", FakeProgram("14.2"), 0755);
       }, "The controller has no runtime at /usr/bin/cropctlbasic."},
      {"process state unknown", [](FakeRuntimeHost& h, RuntimeInstallRequest&) {
         // The reader's scan fails (and pidof is not there); the install's own listing works.
         auto first = std::make_shared<bool>(true);
         // std::function copies the lambda, so the one-shot flag lives in a shared_ptr that every
         // copy sees.
         h.FailWith = [first](const std::string& op, const std::string& p) {
           if (op != "readdir" || p != "/proc" || !*first) return base::Error();
           *first = false;
           return base::Error("interrupted");
         };
       }, "Could not tell whether the runtime is running."},
      {"both programs running", [](FakeRuntimeHost& h, RuntimeInstallRequest&) { h.processes[813] = {"/usr/bin/cropctl"}; },
       "2 control runtimes are running; only one may."},
      {"PLC runtime holds the bus", [](FakeRuntimeHost& h, RuntimeInstallRequest&) { h.processes[400] = {"/usr/bin/plclinux_rt"}; },
       "plclinux_rt holds the terminal bus."},
      {"no launcher", [](FakeRuntimeHost& h, RuntimeInstallRequest&) { h.files.Remove("/etc/init.d/runtime"); },
       "The boot launcher was not found where it is expected, so the new runtime could not be started the way "
       "the controller starts it."},
      {"launcher elsewhere", [](FakeRuntimeHost& h, RuntimeInstallRequest&) {
         // A launcher at a path outside kLaunchers is refused the same way as no launcher, because
         // only the two listed paths are ever run.
         h.files.Remove("/etc/init.d/runtime");
         h.files.AddFile("/etc/rcS.d/S98runtime", "#!/bin/sh\n", 0755);
       }, "The boot launcher was not found where it is expected, so the new runtime could not be started the way "
          "the controller starts it."},
      {"no sudo", [](FakeRuntimeHost& h, RuntimeInstallRequest&) { h.files.Remove("/usr/bin/sudo"); },
       "The launcher needs sudo, which this controller does not have."},
      {"same version", [](FakeRuntimeHost& h, RuntimeInstallRequest&) { h.files.AddFile(kRuntimePath, Program(), 0755); },
       "The controller already runs 15.0.1."},
      {"older program running alone", [](FakeRuntimeHost& h, RuntimeInstallRequest&) { h.processes[812].Exe = "/usr/bin/cropctl"; },
       "The running runtime is /usr/bin/cropctl, not /usr/bin/cropctlbasic."},
      {"copy in another folder", [](FakeRuntimeHost& h, RuntimeInstallRequest&) { h.processes[812].Exe = "/tmp/CropCtlBasic"; },
       "The running runtime is /tmp/CropCtlBasic, not /usr/bin/cropctlbasic."},
      {"df fails", [](FakeRuntimeHost& h, RuntimeInstallRequest&) {
         // Only this exact free-space command fails, so the string must match the one the install
         // sends.
         h.OnRun = [](const std::string& c) -> std::optional<remote::Result> {
           if (c == "df -Pk /usr/bin") return Exit(1, "df: /usr/bin: No such file");
           return std::nullopt;
         };
       }, "Could not read the free space under /usr/bin."},
      {"one KiB short", [](FakeRuntimeHost& h, RuntimeInstallRequest&) { h.freeBytes = 3 * kProgramSize + 1048576 - 1024; },
       "There is not enough free space under /usr/bin."},
      {"no sqlite3 for the mark", [noSQLite](FakeRuntimeHost& h, RuntimeInstallRequest&) { h.OnRun = noSQLite; },
       "Could not run sqlite3 to read the event log."},
      {"event log unreadable", [](FakeRuntimeHost& h, RuntimeInstallRequest&) {
         h.OnRun = [](const std::string& c) -> std::optional<remote::Result> {
           // Fails only the query that looks up the AuditEvent table by name, leaving preflight
           // unable to read log.db's event log.
           if (c.find("name = 'AuditEvent'") != std::string::npos) return Exit(1, "Error: database is locked");
           return std::nullopt;
         };
       }, "Could not read the event log in log.db."},
      {"fresh lock of another PC", [](FakeRuntimeHost& h, RuntimeInstallRequest&) {
         // The lock's modification time is only 90 behind the host's clock, so it counts as fresh:
         // another PC's live lock, which the refusal must leave as it was.
         h.files.AddFile(kLockPath, "taken 2024-05-01T10:19:00Z by KELVA Updater\n", 0600);
         h.mtimes[kLockPath] = h.clock - 90;
       }, "Another change is running on this controller."},
  };
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.name);
    host = FakeRuntimeHost();
    events.clear();
    // Request() is built before setup runs, so a case can change the request as well as the host.
    RuntimeInstallRequest r = Request();
    c.setup(host, r);
    // The lock's content before the run ("" when absent), so a refusal is seen to leave another
    // PC's lock exactly as it found it.
    const std::string lock = host.files.Content(kLockPath).value_or("");
    const std::vector<int> running = host.RuntimePIDs();
    EXPECT_EQ(Run(r), kUnchanged);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(Last().Step, kPreflight);
    EXPECT_EQ(Last().State, "error");
    EXPECT_EQ(Last().Outcome, kUnchanged);
    EXPECT_EQ(Last().OutcomeMessage, c.message + " Nothing was changed.");
    EXPECT_EQ(host.files.Content(kLockPath).value_or(""), lock);
    // Any write must be under kJobDir, where the lock lives; nothing else on the controller may be
    // written.
    for (const auto& w : host.writes) EXPECT_THAT(w, HasSubstr(kJobDir)) << "only the lock was touched";
    EXPECT_FALSE(host.files.Exists(kRuntimeStaged));
    EXPECT_FALSE(host.files.Exists(kDeployRoot));
    EXPECT_EQ(host.RuntimePIDs(), running);
    for (const auto& cmd : host.ran) EXPECT_THAT(cmd, Not(HasSubstr("kill")));
  }
}

TEST_F(Install, ExactlyThreeTimesTheSizeAndOneMiBIsEnough) {
  // 1073152 bytes free (3 × 8192 + 1048576) is accepted. The refusal case one KiB below, 1072128,
  // is refused, so the bound is inclusive.
  host.freeBytes = 3 * kProgramSize + 1048576;
  EXPECT_EQ(Run(), kSuccess);
}

TEST_F(Install, TheSameVersionWithReinstall) {
  // Installs a program of the same version, 15.0.1, over the current one. Preflight refuses that
  // unless Reinstall is set.
  host.files.AddFile(kRuntimePath, Program(), 0755);
  EXPECT_EQ(Run(true), kSuccess);
}

TEST_F(Install, AStoppedRuntimeIsInstalledAndPutBackWithoutStarting) {
  // No runtime is running before the install. Nothing is killed, and after the restore the
  // previous program is put back but not started. The launcher therefore runs only once, for the
  // new runtime.
  host.processes.erase(812);
  host.OnStart = [this](int pid) { if (pid == 2000) host.processes.erase(pid); };  // the new one dies at once
  const std::string old = *host.files.Content(kRuntimePath);
  EXPECT_EQ(Run(), kRestored);
  for (const auto& cmd : host.ran) EXPECT_THAT(cmd, Not(HasSubstr("kill")));
  EXPECT_EQ(Last().Step, kRestore);
  EXPECT_EQ(Last().OutcomeMessage, "The new runtime did not pass the check, so the previous one was put back. It "
                                   "was not running before, so it was not started.");
  EXPECT_EQ(Last().Detail, "The new runtime stopped by itself within 5 s.");
  EXPECT_EQ(host.files.Content(kRuntimePath), old);
  EXPECT_TRUE(host.RuntimePIDs().empty());
  EXPECT_EQ(std::count(host.ran.begin(), host.ran.end(), "/etc/init.d/runtime"), 1);
  // With no running runtime there is no PID to record, so the manifest leaves out the "pid" field
  // altogether.
  auto manifest = host.files.Content(std::string(kDir) + "/manifest.json").value_or("");
  EXPECT_THAT(manifest, Not(HasSubstr("\"pid\"")));
}

TEST_F(Install, ARuntimeTheLauncherStartsInTheBackgroundIsWaitedFor) {
  // The launcher returns before the program runs; it shows up 1.5 s later.
  host.OnStart = [this](int pid) {
    // Only the new runtime's start is delayed. The process is removed at start and put back by a
    // hook 2 s into the watch, so the early looks find nothing; the install still watches for the
    // full twelve pauses afterwards.
    if (pid != 2000) return;
    auto p = host.processes[pid];
    host.processes.erase(pid);
    // p is captured by value, because its map entry is erased here and must be recreated later.
    AtWatch(2s, [this, pid, p] { host.processes[pid] = p; });
  };
  EXPECT_EQ(Run(), kSuccess);
  EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), 10s), 12) << "then the whole watch";
}

// One way the new runtime can fail the watch, with the exact check error it must produce.
struct WatchCase {
  const char* name;
  std::function<void(Install&)> setup;
  std::string reason;
};

TEST_F(Install, AWatchThatFailsPutsThePreviousRuntimeBack) {
  const std::vector<WatchCase> cases = {
      {"exits between the looks at 20 and 30 s",
       [](Install& t) { t.AtWatch(25s, [&t] { t.host.processes.erase(2000); }); },
       "The new runtime stopped by itself within 30 s."},
      {"restarted by its supervisor",
       [](Install& t) {
         // A supervisor's behaviour: the process dies and a new one starts from the same path
         // under another PID.
         t.AtWatch(15s, [&t] {
           t.host.processes.erase(2000);
           t.host.Start(kRuntimePath);
         });
       },
       "The new runtime restarted during the check."},
      {"a second runtime appears", [](Install& t) { t.AtWatch(5s, [&t] { t.host.Start("/usr/bin/cropctl"); }); },
       "2 runtimes are running."},
      {"its program file replaced", [](Install& t) { t.AtWatch(5s, [&t] { t.host.processes[2000].Deleted = true; }); },
       "The running process is not the new /usr/bin/cropctlbasic."},
      {"another version on disk at the end",
       [](Install& t) { t.AtWatch(120s, [&t] { t.host.files.AddFile(kRuntimePath, FakeProgram("9.9"), 0755); }); },
       "The runtime on disk reads \"9.9\", not 15.0.1."},
      {"address tables rewritten", [](Install& t) { t.AtWatch(10s, [&t] { t.host.digital = 13; }); },
       "The address tables changed: digital 12 → 13, analog out 2 → 2, analog in 4 → 4."},
      {"no RUNTIME_START", [](Install& t) { t.host.OnStart = [&t](int) { t.host.audit.clear(); }; },
       "The new runtime wrote no RUNTIME_START to the event log in log.db."},
      {"a RUNTIME_START from before the install only",
       [](Install& t) {
         // The log is cleared and id 41 written, so the only RUNTIME_START carrying the new PID is
         // not newer than the mark taken before the switch. It does not count even though its PID
         // matches.
         t.host.OnStart = [&t](int pid) {
           t.host.audit.clear();
           t.host.audit[41] = R"({"version":"15.0.1","pid":)" + std::to_string(pid) + "}";
         };
       },
       "The new runtime wrote no RUNTIME_START to the event log in log.db."},
      {"a wrong PID",
       [](Install& t) { t.host.OnStart = [&t](int) { t.host.audit[t.host.lastAuditID] = R"({"version":"15.0.1","pid":1})"; }; },
       "The last RUNTIME_START in the event log is 15.0.1, PID 1, not 15.0.1, PID 2000."},
      {"details that are not JSON",
       [](Install& t) { t.host.OnStart = [&t](int) { t.host.audit[t.host.lastAuditID] = "{\"version\":15"; }; },
       "The RUNTIME_START in the event log could not be read: {\"version\":15"},
      {"the event log locked",
       [](Install& t) {
         // The RUNTIME_START query exits 5 with "database is locked"; the detail carries the exit
         // code and stderr.
         t.host.OnRun = [](const std::string& c) -> std::optional<remote::Result> {
           if (c.find("RUNTIME_START") != std::string::npos) return Exit(5, "Error: database is locked");
           return std::nullopt;
         };
       },
       "Could not read the event log in log.db: exit 5 Error: database is locked"},
  };
  for (const WatchCase& c : cases) {
    SCOPED_TRACE(c.name);
    host = FakeRuntimeHost();
    events.clear();
    // hooks and watchStart must be reset too, or a hook left over from an earlier case could fire
    // during this run.
    hooks.clear();
    watchStart.reset();
    const std::string old = *host.files.Content(kRuntimePath);
    c.setup(*this);
    EXPECT_EQ(Run(), kRestored);
    ASSERT_GE(events.size(), 3u);
    // The last three events are check error, restore running and restore ok. The check error's
    // message is the reason, and it is repeated as the last event's detail.
    EXPECT_EQ(events[events.size() - 3].Step, kCheck);
    EXPECT_EQ(events[events.size() - 3].State, "error");
    EXPECT_EQ(events[events.size() - 3].Message, c.reason);
    EXPECT_EQ(events[events.size() - 2].Step + " " + events[events.size() - 2].State, "restore running");
    EXPECT_EQ(Last().Step, kRestore);
    EXPECT_EQ(Last().State, "ok");
    EXPECT_EQ(Last().OutcomeMessage, "The new runtime did not pass the check, so the previous one was put back and started.");
    EXPECT_EQ(Last().Detail, c.reason);
    EXPECT_EQ(Last().Backup, kDir);
    EXPECT_EQ(host.files.Content(kRuntimePath), old);
    EXPECT_FALSE(host.files.Exists(kRuntimeStaged));
    EXPECT_EQ(host.RuntimePIDs().size(), 1u);
    // Only the second-runtime case has two runtimes alive at once; in every other case the
    // stop-before-start order keeps the most at one.
    EXPECT_EQ(host.mostRunning, c.reason == "2 runtimes are running." ? 2u : 1u);
    EXPECT_FALSE(host.files.Exists(kLockPath));
  }
}

TEST_F(Install, AForcedFailureWatchesToTheEndFirst) {
  RuntimeInstallRequest r = Request();
  // FailCheck fails only after the whole watch and the event-log read. That gives twelve 10 s
  // pauses, plus one more 10 s pause when the previous runtime is restarted.
  r.FailCheck = true;
  EXPECT_EQ(Run(r), kRestored);
  EXPECT_EQ(Last().Detail, "Check forced to fail for testing.");
  EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), 10s), 12 + 1) << "the full watch, then the restart's pause";
  EXPECT_TRUE(std::any_of(host.ran.begin(), host.ran.end(),
                          [](const std::string& c) { return c.find("RUNTIME_START") != std::string::npos; }));
  // The lock is kept fresh before the watch and before the restore.
  EXPECT_GE(std::count(host.writes.begin(), host.writes.end(), "write " + std::string(kLockPath)), 3);
}

TEST_F(Install, WithoutLogDbTheNewestStartCounts) {
  // Without log.db and its AuditEvent table the mark is 0, so any RUNTIME_START with Id > 0
  // counts. The manifest notes that log.db was not on the controller, and no copy of it is saved.
  host.files.Remove("/var/www/KELVA/log.db");
  host.auditTable = false;
  EXPECT_EQ(Run(), kSuccess);
  EXPECT_TRUE(host.Ran("/usr/bin/sqlite3 -readonly /var/www/KELVA/log.db \"SELECT Details FROM AuditEvent WHERE "
                       "Code = 'RUNTIME_START' AND Id > 0 ORDER BY Id DESC LIMIT 1\""));
  EXPECT_THAT(host.files.Content(std::string(kDir) + "/manifest.json").value_or(""),
              HasSubstr("\"databases\": \"test.db, with sqlite3 .backup; log.db not on the controller\""));
  EXPECT_FALSE(host.files.Exists(std::string(kDir) + "/log.db"));
}

TEST_F(Install, WithoutTestDbSqliteIsNeverPointedAtAMissingFile) {
  // Once test.db is gone, no sqlite3 command, read-only or writable, may name it, because opening
  // a missing path for writing creates it. The last check confirms that no file appeared.
  host.files.Remove("/var/www/KELVA/test.db");
  EXPECT_EQ(Run(), kSuccess);
  for (const auto& cmd : host.ran) {
    EXPECT_THAT(cmd, Not(HasSubstr("-readonly /var/www/KELVA/test.db"))) << cmd;
    EXPECT_THAT(cmd, Not(HasSubstr("sqlite3 /var/www/KELVA/test.db"))) << cmd;
  }
  EXPECT_FALSE(host.files.Exists("/var/www/KELVA/test.db"));
}

TEST_F(Install, ANewBuildWithoutTheEventLogOnAControllerWithoutSqlite) {
  // The new build has no event-log marker and the controller has no sqlite3. The install still
  // succeeds, and the manifest records why no database was saved.
  program = Program("15.0.1", false);
  host.OnRun = [](const std::string& cmd) -> std::optional<remote::Result> {
    if (cmd.find("sqlite3") != std::string::npos) return Exit(127, "not found");
    return std::nullopt;
  };
  EXPECT_EQ(Run(), kSuccess);
  EXPECT_THAT(host.files.Content(std::string(kDir) + "/manifest.json").value_or(""),
              HasSubstr("\"databases\": \"not saved: no sqlite3 on the controller\""));
}

TEST_F(Install, BackupAndStageFailuresLeaveTheProgramAsItWas) {
  // op and path select the single host operation that fails with "input/output error"; run, when
  // set, overrides command handling instead.
  struct Case {
    const char* name;
    std::string op, path;
    std::function<std::optional<remote::Result>(const std::string&)> run;
    std::string step, message, detail;
  };
  const std::vector<Case> cases = {
      {"old program unreadable", "open", "/usr/bin/cropctlbasic", nullptr, kBackup,
       "Could not read the current runtime to back it up. Nothing was changed.", "input/output error"},
      {"backup folder", "mkdir", kDir, nullptr, kBackup,
       "Could not save the backup on the controller. Nothing was changed.", "input/output error"},
      {"database copy", "", "",
       [](const std::string& c) -> std::optional<remote::Result> {
         // Fails every sqlite3 .backup command. test.db is the first database backed up, as the
         // expected detail shows.
         if (c.find(".backup '") != std::string::npos) return Exit(1, "Error: disk I/O error");
         return std::nullopt;
       },
       kBackup, "Could not save the backup on the controller. Nothing was changed.",
       "sqlite3 .backup of test.db: exit 1 Error: disk I/O error"},
      {"manifest", "write", std::string(kDir) + "/manifest.json", nullptr, kBackup,
       "Could not save the backup on the controller. Nothing was changed.", "input/output error"},
      {"staged copy unreadable", "open", kRuntimeStaged, nullptr, kStage,
       "Could not copy the new runtime intact. Nothing was changed.", "input/output error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host = FakeRuntimeHost();
    events.clear();
    const std::string old = *host.files.Content(kRuntimePath);
    // Captures c by reference; it lives in the vector throughout the loop iteration.
    host.FailWith = [&c](const std::string& op, const std::string& p) {
      return op == c.op && p == c.path ? base::Error("input/output error") : base::Error();
    };
    host.OnRun = c.run;
    EXPECT_EQ(Run(), kUnchanged);
    EXPECT_EQ(Last().Step, c.step);
    EXPECT_EQ(Last().OutcomeMessage, c.message);
    EXPECT_EQ(Last().Detail, c.detail);
    // Only a stage failure reports the backup folder, because the backup had finished; a failed
    // backup reports none.
    EXPECT_EQ(Last().Backup, c.step == kStage ? kDir : "");
    EXPECT_EQ(host.files.Content(kRuntimePath), old);
    EXPECT_FALSE(host.files.Exists(kRuntimeStaged));
    EXPECT_FALSE(host.files.Exists(kLockPath));
    EXPECT_EQ(host.RuntimePIDs(), std::vector<int>{812});
    // A failed backup never writes its manifest, which is the last file saved.
    if (c.step == kBackup) {
      EXPECT_FALSE(host.files.Exists(std::string(kDir) + "/manifest.json"));
    }
  }
}

TEST_F(Install, StagedCopyThatDiffersIsRemoved) {
  host.FailWith = [this](const std::string& op, const std::string& p) {
    // When the install opens the staged file to verify it, the file is first overwritten with 4000
    // correct bytes and 4192 others. The total is 8192, so the size matches but the content does
    // not.
    if (op == "open" && p == kRuntimeStaged) host.files.AddFile(kRuntimeStaged, program.substr(0, 4000) + std::string(4192, 'y'));
    return base::Error();
  };
  EXPECT_EQ(Run(), kUnchanged);
  EXPECT_EQ(Last().Detail, "the copy on the controller differs from the one sent");
  EXPECT_FALSE(host.files.Exists(kRuntimeStaged));
}

TEST_F(Install, ARuntimeThatDoesNotStopIsLeftAndNothingReplaced) {
  // The old runtime ignores TERM, and the faked KILL "succeeds" without ending it. The stop gives
  // up, leaves the runtime running and never starts the new one.
  host.processes[812].IgnoresTerm = true;
  host.OnRun = [](const std::string& c) -> std::optional<remote::Result> {
    if (c == "/bin/kill -9 812") return remote::Result{.Code = 0};  // and it lives on
    return std::nullopt;
  };
  const std::string old = *host.files.Content(kRuntimePath);
  EXPECT_EQ(Run(), kUnchanged);
  EXPECT_EQ(Last().Step, kSwitch);
  EXPECT_EQ(Last().OutcomeMessage, "The running runtime did not stop, so nothing was replaced. Check the "
                                   "controller: it may be partly stopped.");
  EXPECT_EQ(Last().Detail, "1 runtime(s) still running after SIGKILL");
  EXPECT_EQ(Last().Backup, kDir);
  // Forty 500 ms pauses, 20 s of waiting in all, before the stop gives up.
  EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), 500ms), 40);
  EXPECT_EQ(host.files.Content(kRuntimePath), old);
  EXPECT_FALSE(host.files.Exists(kRuntimeStaged));
  EXPECT_FALSE(host.Ran("/etc/init.d/runtime"));
}

// A listing that fails is not "stopped": the second pass still kills what
// the last good listing showed, and the new runtime never runs beside it.
TEST_F(Install, AFailedListingDuringTheStopIsNotAStop) {
  host.processes[812].IgnoresTerm = true;
  host.FailWith = [this](const std::string& op, const std::string& p) {
    // stopping is true after TERM and before KILL. Every /proc listing in that window fails, and
    // the stop must not take a failed listing to mean that no runtime is left.
    const bool stopping = host.Ran("/bin/kill 812") && !host.Ran("/bin/kill -9 812");
    return op == "readdir" && p == "/proc" && stopping ? base::Error("connection reset") : base::Error();
  };
  EXPECT_EQ(Run(), kSuccess);
  EXPECT_TRUE(host.Ran("/bin/kill -9 812"));
  EXPECT_EQ(host.mostRunning, 1u);
  EXPECT_EQ(host.RuntimePIDs(), std::vector<int>{2000});
}

TEST_F(Install, ListingsThatKeepFailingEndTheStop) {
  host.FailWith = [this](const std::string& op, const std::string& p) {
    // Every listing after TERM fails, including after KILL. The stop can confirm nothing, so the
    // switch ends with an error and the launcher is never run.
    return op == "readdir" && p == "/proc" && host.Ran("/bin/kill 812") ? base::Error("connection reset")
                                                                        : base::Error();
  };
  EXPECT_EQ(Run(), kUnchanged);
  EXPECT_EQ(Last().Step, kSwitch);
  EXPECT_THAT(Last().Detail, HasSubstr("the runtimes could not be listed after SIGKILL: connection reset"));
  EXPECT_FALSE(host.Ran("/etc/init.d/runtime"));
}

TEST_F(Install, ARenameThatFails) {
  struct Case {
    const char* name;
    // Chooses whether restarting the previous runtime after the failed mv works. The expected
    // detail joins the mv result and the launcher result.
    bool launcherWorks;
    std::string outcome, message, detail;
  };
  const std::vector<Case> cases = {
      {"previous started again", true, kUnchanged,
       "Could not put the new runtime in place, so nothing was replaced. The previous runtime was started again.",
       "exit 1 mv: simulated failure"},
      {"and the launcher fails too", false, kRestoreFailed,
       "Could not put the new runtime in place, so nothing was replaced. Starting the previous runtime again "
       "failed too; run /etc/init.d/runtime on the controller.",
       "exit 1 mv: simulated failure exit 1 runtime: simulated failure"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host = FakeRuntimeHost();
    events.clear();
    const std::string old = *host.files.Content(kRuntimePath);
    host.OnRun = [&c](const std::string& cmd) -> std::optional<remote::Result> {
      if (cmd.rfind("/bin/mv ", 0) == 0) return Exit(1, "mv: simulated failure");
      if (cmd == "/etc/init.d/runtime" && !c.launcherWorks) return Exit(1, "runtime: simulated failure");
      return std::nullopt;
    };
    EXPECT_EQ(Run(), c.outcome);
    EXPECT_EQ(Last().Step, kSwitch);
    EXPECT_EQ(Last().OutcomeMessage, c.message);
    EXPECT_EQ(Last().Detail, c.detail);
    EXPECT_EQ(Last().Backup, kDir);
    EXPECT_EQ(host.files.Content(kRuntimePath), old);
    EXPECT_FALSE(host.files.Exists(kRuntimeStaged));
    // When the launcher also fails, no runtime is left running, and the outcome becomes
    // restore_failed although the program on disk is unchanged.
    EXPECT_EQ(host.RuntimePIDs().size(), c.launcherWorks ? 1u : 0u);
  }
}

TEST_F(Install, ALauncherThatFailsAfterTheSwitchIsARestore) {
  host.OnRun = [this](const std::string& cmd) -> std::optional<remote::Result> {
    // The count is 1 on the first call, so the command is already in ran when OnRun sees it. The
    // first launcher run, for the new runtime, fails; the second, for the previous one, succeeds.
    if (cmd == "/etc/init.d/runtime" && std::count(host.ran.begin(), host.ran.end(), cmd) == 1) {
      return Exit(2, "start-stop-daemon: unable to start");
    }
    return std::nullopt;
  };
  EXPECT_EQ(Run(), kRestored);
  EXPECT_EQ(events[events.size() - 3].Step + " " + events[events.size() - 3].State, "switch error");
  EXPECT_EQ(Last().Detail, "The launcher did not run: exit 2 start-stop-daemon: unable to start");
  EXPECT_EQ(host.RuntimePIDs().size(), 1u);
}

TEST_F(Install, ARestoreThatDoesNotComplete) {
  struct Case {
    const char* name;
    std::function<void(FakeRuntimeHost&)> setup;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"the rename back fails",
       [](FakeRuntimeHost& h) {
         h.OnRun = [&h](const std::string& cmd) -> std::optional<remote::Result> {
           // Fails the second time this same mv command is run, so the first rename works and the
           // later one does not.
           if (cmd.rfind("/bin/mv ", 0) == 0 && std::count(h.ran.begin(), h.ran.end(), cmd) == 2) {
             return Exit(1, "mv: No space left on device");
           }
           return std::nullopt;
         };
       },
       "The new runtime stopped by itself within 5 s. exit 1 mv: No space left on device"},
      {"the previous one does not come up",
       [](FakeRuntimeHost& h) { h.OnStart = [&h](int pid) { h.processes.erase(pid); }; },
       "The new runtime stopped by itself within 5 s. the previous runtime did not start again"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host = FakeRuntimeHost();
    events.clear();
    // The new runtime dies at once, which forces a restore in every case; the setup then breaks
    // that restore.
    host.OnStart = [this](int pid) { if (pid == 2000) host.processes.erase(pid); };
    c.setup(host);
    EXPECT_EQ(Run(), kRestoreFailed);
    EXPECT_EQ(Last().Step, kRestore);
    EXPECT_EQ(Last().State, "error");
    EXPECT_EQ(Last().OutcomeMessage,
              std::string("The new runtime did not pass the check and putting the previous one back did not "
                          "complete. The previous runtime is saved as ") +
                  kDir + "/cropctlbasic; copy it to /usr/bin/cropctlbasic and run /etc/init.d/runtime.");
    EXPECT_EQ(Last().Detail, c.detail);
    // Even a restore that does not complete releases the lock.
    EXPECT_FALSE(host.files.Exists(kLockPath));
  }
}

TEST(RuntimeInstallConnection, FailuresEndWithOneEvent) {
  struct Case {
    const char* name;
    base::Error err;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"refused", base::Error("dial tcp 10.0.0.1:22: connection refused"),
       remote::ClassifyLogin(base::Error("dial tcp 10.0.0.1:22: connection refused"), "", false, nullptr).Text +
           ". Nothing was changed."},
      {"file session", base::Error::With("sftp: subsystem request failed", FileSessionFailed{}),
       "Could not open a file session. Nothing was changed."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<model::Event> events;
    RuntimeInstallRequest r{.Emit = [&](const model::Event& e) { events.push_back(e); }};
    // A dialer that always fails. RunRuntimeInstall must emit exactly one preflight error and
    // return unchanged.
    RuntimeDialer dial = [&c](const std::string&, const remote::Login&) -> base::Expected<std::unique_ptr<RuntimeLink>> {
      return c.err;
    };
    EXPECT_EQ(RunRuntimeInstall("10.0.0.1", remote::Login{}, dial, r), kUnchanged);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].Step, kPreflight);
    EXPECT_EQ(events[0].State, "error");
    EXPECT_EQ(events[0].Outcome, kUnchanged);
    EXPECT_EQ(events[0].OutcomeMessage, c.message);
    EXPECT_EQ(events[0].Message, "");
    // The raw error text is kept in the detail, whatever the classified message says.
    EXPECT_THAT(events[0].Detail, HasSubstr(c.err.message()));
  }
}

TEST(RuntimeSteps, ResultDetail) {
  // Shows how a result is rendered: the exit code, then stderr, then stdout, with the exact
  // spacing of the expected text.
  EXPECT_EQ(resultDetail(remote::Result{.Stdout = " out\n", .Stderr = "err ", .Code = 3}, {}), "exit 3 err   out");
  EXPECT_EQ(resultDetail(remote::Result{.Code = 0}, {}), "exit 0");
  // An error, when present, replaces the whole rendering.
  EXPECT_EQ(resultDetail(remote::Result{}, base::Error("session closed")), "session closed");
}

// Only the paths in kLaunchers are run. Any other path, or an empty one, fails with "no known
// launcher" and is never executed.
TEST(RuntimeSteps, StartRunsOnlyTheTwoLaunchers) {
  FakeRuntimeHost h;
  h.files.AddFile("/etc/rc.d/S98_runtime", "#!/bin/sh\n", 0755);
  EXPECT_FALSE(startRuntime(h, "/etc/rc.d/S98_runtime").failed());
  EXPECT_EQ(startRuntime(h, "/etc/rcS.d/S98runtime").message(), "no known launcher");
  EXPECT_EQ(startRuntime(h, "").message(), "no known launcher");
  EXPECT_FALSE(h.Ran("/etc/rcS.d/S98runtime"));
}

TEST(RuntimeSteps, ManifestLeavesOutAnEmptySourceAndNoPID) {
  // Empty fields are still written, except source, which is left out when empty, and pid, which is
  // left out when absent.
  EXPECT_EQ(encodeRuntimeManifest(runtimeManifest{.Created = "c", .From = "", .Databases = "d"}),
            "{\n  \"created\": \"c\",\n  \"updater\": \"\",\n  \"from\": \"\",\n  \"fromSha256\": \"\",\n"
            "  \"to\": \"\",\n  \"toSha256\": \"\",\n  \"databases\": \"d\"\n}\n");
  // A byte that is not valid UTF-8 (0xFF) comes out as U+FFFD, whose UTF-8 bytes are EF BF BD, so
  // the manifest stays valid JSON text.
  EXPECT_THAT(encodeRuntimeManifest(runtimeManifest{.From = "1\xff"}), HasSubstr("\"from\": \"1\xef\xbf\xbd\""));
}

}  // namespace
}  // namespace kelva::configure
