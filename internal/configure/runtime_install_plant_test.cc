// The runtime install against simulated controllers: the whole job over SSH
// with the program this build carries (a simulation build carries the native
// one), on controllers that run an older build of it. Each install changes
// its controller, so each case has one of its own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/archive/runtime.h"
#include "internal/base/format.h"
#include "internal/configure/lock.h"
#include "internal/configure/runtime_install.h"
#include "internal/model/model.h"
#include "sim/testing/plant.h"

namespace kelva::configure {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

std::string Sh(const std::string& controller, const std::string& cmd) {
  plant::Ran r = plant::Exec(controller, cmd);
  EXPECT_EQ(r.code, 0) << controller << ": " << cmd << ": " << r.out;
  return std::string(base::TrimSpace(r.out));
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The runtime this build carries.
struct Carried {
  std::string program;
  model::RuntimeInfo info;
};
const Carried& TheCarried() {
  static const Carried c = [] {
    Carried c;
    c.program = ReadFile(KELVA_CARRIED_RUNTIME_DIR "/cropctlbasic");
    archive::LoadedRuntime loaded = archive::LoadRuntime(ReadFile(KELVA_CARRIED_RUNTIME_DIR "/manifest.json"), c.program);
    EXPECT_TRUE(loaded.Loaded) << loaded.Err.message();
    c.info = loaded.Info;
    return c;
  }();
  return c;
}

// The stand-in runtime (testing/test_runtime.c) that misbehaves as the
// controller's /etc/kelva-test-runtime says.
const Carried& TheStandIn() {
  static const Carried c = [] {
    Carried c;
    c.program = ReadFile(KELVA_TEST_RUNTIME);
    auto info = archive::InspectRuntime(c.program);
    EXPECT_TRUE(info) << info.error().message();
    if (info) c.info = *info;
    return c;
  }();
  return c;
}

std::string ProgramSHA(const std::string& c) { return Sh(c, "sha256sum /usr/bin/cropctlbasic | cut -c1-64"); }
// The PIDs of the running runtimes, both names, blank-separated ("" for none).
std::string Runtimes(const std::string& c) {
  return std::string(base::TrimSpace(plant::Exec(c, "pidof cropctlbasic cropctl").out));
}
// Nothing of an install is left: no staged program, no backup folder.
std::string Leftovers(const std::string& c) {
  return std::string(base::TrimSpace(
      plant::Exec(c, "ls -d /usr/bin/cropctlbasic.new /root/kelva-deploy/* 2>/dev/null; true").out));
}

struct Install {
  std::string outcome;
  std::vector<model::Event> events;
  const model::Event& last() const { return events.back(); }
  // The last state of each step, in the order the steps came.
  std::string steps() const {
    std::vector<std::string> order;
    std::map<std::string, std::string> state;
    for (const model::Event& e : events) {
      if (!state.count(e.Step)) order.push_back(e.Step);
      state[e.Step] = e.State;
    }
    std::string out;
    for (const std::string& s : order) out += (out.empty() ? "" : " ") + s + ":" + state[s];
    return out;
  }
  const model::Event* find(const std::string& step, const std::string& state) const {
    for (const model::Event& e : events) {
      if (e.Step == step && e.State == state) return &e;
    }
    return nullptr;
  }
};

struct Options {
  const Carried* send = nullptr;        // the carried runtime when null
  std::chrono::nanoseconds watch = 3s;  // 0: the job's own two minutes
  std::chrono::nanoseconds poll = 1s;
  bool reinstall = false;
  bool failCheck = false;
  std::function<void(const model::Event&)> onEvent;
};

Install InstallOn(const std::string& controller, const Options& o = {}) {
  Install run;
  RuntimeInstallRequest request{
      .Program = (o.send ? *o.send : TheCarried()).program,
      .Info = (o.send ? *o.send : TheCarried()).info,
      .Updater = "14.33",
      .Now = std::chrono::system_clock::now(),
      .Reinstall = o.reinstall,
      .FailCheck = o.failCheck,
      .Emit =
          [&](const model::Event& e) {
            run.events.push_back(e);
            if (o.onEvent) o.onEvent(e);
          },
      .Watch = o.watch,
      .Poll = o.watch == 0ns ? 0ns : o.poll,
  };
  const remote::Login login{plant::RootPassword(controller), true, nullptr};
  run.outcome = RunRuntimeInstall(plant::Address(controller), login, SSHRuntimeDialer(), request);
  return run;
}

std::string Describe(const Install& r) {
  return r.events.empty() ? "no events" : r.steps() + " | " + r.last().OutcomeMessage + " | " + r.last().Detail;
}

// The watch failed for `reason` (a regular expression), and the previous
// runtime, whose program had digest `before`, was put back and runs alone.
void ExpectPutBack(const std::string& c, const Install& r, const std::string& before, const std::string& reason) {
  ASSERT_EQ(r.outcome, "restored") << Describe(r);
  const model::Event* check = r.find("check", "error");
  ASSERT_NE(check, nullptr) << Describe(r);
  EXPECT_THAT(check->Message, MatchesRegex(reason));
  EXPECT_EQ(r.last().Step + ":" + r.last().State, "restore:ok");
  EXPECT_EQ(ProgramSHA(c), before);
  EXPECT_THAT(Runtimes(c), MatchesRegex("[0-9]+")) << "one runtime, the previous one, runs";
}

TEST(RuntimeInstallPlant, AnOlderRuntimeIsReplacedWatchedForTwoMinutesAndBackedUp) {
  const std::string before = ProgramSHA("old");
  const std::string pidBefore = Runtimes("old");
  ASSERT_THAT(pidBefore, MatchesRegex("[0-9]+"));
  std::chrono::steady_clock::time_point watchStart, end;
  Install r = InstallOn("old", {.watch = 0ns, .onEvent = [&](const model::Event& e) {
                            if (e.Step == "check" && e.State == "running") watchStart = std::chrono::steady_clock::now();
                          }});
  end = std::chrono::steady_clock::now();
  ASSERT_EQ(r.outcome, "success") << Describe(r);
  EXPECT_EQ(r.steps(), "preflight:ok backup:ok stage:ok switch:ok check:ok");
  EXPECT_GE(end - watchStart, 120s) << "the job's own watch is two minutes";

  // The new program runs, and the event log's newest start is its own.
  EXPECT_EQ(ProgramSHA("old"), TheCarried().info.SHA256);
  const std::string pid = Runtimes("old");
  ASSERT_THAT(pid, MatchesRegex("[0-9]+"));
  EXPECT_NE(pid, pidBefore);
  model::Json start = model::Json::parse(
      Sh("old", "sqlite3 -readonly /var/www/KELVA/log.db \"SELECT Details FROM AuditEvent WHERE Code = "
                "'RUNTIME_START' ORDER BY Id DESC LIMIT 1\""),
      nullptr, false);
  ASSERT_TRUE(start.is_object());
  EXPECT_EQ(start.value("pid", int64_t(0)), std::stoll(pid));
  EXPECT_EQ(start.value("version", ""), TheCarried().info.Version);

  // The backup: the previous program, both databases, the manifest last.
  const std::string dir = r.last().Backup;
  ASSERT_THAT(dir, MatchesRegex("/root/kelva-deploy/[0-9]{14}"));
  EXPECT_EQ(Sh("old", "cd " + dir + " && ls"), "cropctlbasic\nlog.db\nmanifest.json\ntest.db");
  EXPECT_EQ(Sh("old", "stat -c %a " + dir + " " + dir + "/manifest.json"), "700\n600");
  EXPECT_EQ(Sh("old", "sha256sum " + dir + "/cropctlbasic | cut -c1-64"), before);
  for (const char* db : {"test.db", "log.db"}) {
    EXPECT_EQ(Sh("old", "sqlite3 -readonly " + dir + "/" + db + " 'PRAGMA integrity_check'"), "ok") << db;
  }
  model::Json manifest = model::Json::parse(Sh("old", "cat " + dir + "/manifest.json"), nullptr, false);
  ASSERT_TRUE(manifest.is_object());
  EXPECT_EQ(manifest.value("fromSha256", ""), before);
  EXPECT_EQ(manifest.value("toSha256", ""), TheCarried().info.SHA256);
  EXPECT_EQ(manifest.value("to", ""), TheCarried().info.Version);
  EXPECT_EQ(manifest.value("pid", int64_t(0)), std::stoll(pidBefore));
  EXPECT_EQ(Leftovers("old"), dir) << "no staged program is left";
  EXPECT_EQ(plant::Exec("old", "test -e " + std::string(kLockPath)).code, 1) << "the lock is released";
}

TEST(RuntimeInstallPlant, ACheckForcedToFailPutsThePreviousRuntimeBack) {
  const std::string before = ProgramSHA("oldfail");
  const std::string pidBefore = Runtimes("oldfail");
  Install r = InstallOn("oldfail", {.failCheck = true});
  ASSERT_EQ(r.outcome, "restored") << Describe(r);
  EXPECT_EQ(r.steps(), "preflight:ok backup:ok stage:ok switch:ok check:error restore:ok");
  EXPECT_EQ(r.last().OutcomeMessage, "The new runtime did not pass the check, so the previous one was put back and started.");
  EXPECT_EQ(ProgramSHA("oldfail"), before);
  const std::string pid = Runtimes("oldfail");
  EXPECT_THAT(pid, MatchesRegex("[0-9]+"));
  EXPECT_NE(pid, pidBefore) << "the previous runtime was started again";
  EXPECT_EQ(plant::Exec("oldfail", "test -e /usr/bin/cropctlbasic.new").code, 1);
}

// Killed between the looks at 20 and 30 s of the job's own 10-second poll.
TEST(RuntimeInstallPlant, ARuntimeThatDies25SecondsIntoTheWatchIsPutBack) {
  const std::string before = ProgramSHA("oldkill");
  std::jthread killer;
  Install r = InstallOn("oldkill", {.watch = 60s, .poll = 10s, .onEvent = [&](const model::Event& e) {
                                if (e.Step != "check" || e.State != "running") return;
                                killer = std::jthread([] {
                                  std::this_thread::sleep_for(25s);
                                  Sh("oldkill", "kill -9 $(pidof cropctlbasic)");
                                });
                              }});
  ExpectPutBack("oldkill", r, before, "The new runtime stopped by itself within 30 s\\.");
}

TEST(RuntimeInstallPlant, RefusalsLeaveNothingBehind) {
  const struct {
    const char* controller;
    bool reinstall;
    std::string text;
    std::function<void()> setup, undo;
  } cases[] = {
      {"plcours", false, "plclinux_rt holds the terminal bus."},
      {"cramped", false, "There is not enough free space under /usr/bin."},
      {"alias", false, "The running runtime is /usr/bin/cropctl, not /usr/bin/cropctlbasic."},
      {"twice", false, "2 control runtimes are running; only one may."},
      {"rt", true, kLockBusy,
       // Another PC's lock, taken a moment ago.
       [] { Sh("rt", "mkdir -p -m 700 /etc/lighttpd/kelva && echo 'taken 2026-01-01T00:00:00Z by KELVA Updater' >" +
                         std::string(kLockPath)); },
       [] { Sh("rt", "rm -f " + std::string(kLockPath)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.controller);
    if (c.setup) c.setup();
    const std::string before = ProgramSHA(c.controller);
    const std::string running = Runtimes(c.controller);
    Install r = InstallOn(c.controller, {.reinstall = c.reinstall});
    EXPECT_EQ(r.outcome, "unchanged") << Describe(r);
    ASSERT_FALSE(r.events.empty());
    EXPECT_EQ(r.last().Step + ":" + r.last().State, "preflight:error");
    EXPECT_THAT(r.last().OutcomeMessage + " " + r.last().Detail, HasSubstr(c.text));
    EXPECT_EQ(Leftovers(c.controller), "");
    EXPECT_EQ(ProgramSHA(c.controller), before);
    EXPECT_EQ(Runtimes(c.controller), running);
    if (c.undo) c.undo();
  }
}

TEST(RuntimeInstallPlant, AMoveThatFailsStartsThePreviousRuntimeAgain) {
  const std::string before = ProgramSHA("oldmv");
  ASSERT_EQ(plant::Fault("oldmv", "command mv fail cropctlbasic").code, 0);
  Install r = InstallOn("oldmv");
  plant::Fault("oldmv", "command mv clear");
  ASSERT_EQ(r.outcome, "unchanged") << Describe(r);
  EXPECT_EQ(r.last().Step, "switch");
  EXPECT_EQ(r.last().OutcomeMessage,
            "Could not put the new runtime in place, so nothing was replaced. The previous runtime was started again.");
  EXPECT_EQ(ProgramSHA("oldmv"), before);
  EXPECT_THAT(Runtimes("oldmv"), MatchesRegex("[0-9]+"));
  EXPECT_EQ(plant::Exec("oldmv", "test -e /usr/bin/cropctlbasic.new").code, 1);
}

// The old runtime is held stopped, so TERM alone does not end it, and the
// first listing after TERM waits 20 s for the SFTP server (past its own
// limit): that listing is not "stopped", the next ones still show the old
// runtime, KILL ends it, and only then is the new one started.
TEST(RuntimeInstallPlant, AListingThatFailsDuringTheStopNeverLetsTwoRuntimesRun) {
  const std::string pidBefore = Runtimes("oldlist");
  ASSERT_THAT(pidBefore, MatchesRegex("[0-9]+"));
  Sh("oldlist", "kill -STOP " + pidBefore);
  ASSERT_EQ(plant::Fault("oldlist", "command /bin/kill pause-sftp 20 '^[0-9]+$'").code, 0);
  std::atomic<bool> done{false};
  std::atomic<int> most{0};
  std::jthread watcher([&] {
    while (!done) {
      std::istringstream pids(Runtimes("oldlist"));
      int n = 0;
      for (std::string p; pids >> p;) ++n;
      most = std::max(most.load(), n);
      std::this_thread::sleep_for(200ms);
    }
  });
  Install r = InstallOn("oldlist");
  done = true;
  watcher.join();
  plant::Fault("oldlist", "command /bin/kill clear");
  ASSERT_EQ(r.outcome, "success") << Describe(r);
  EXPECT_EQ(most.load(), 1) << "two runtimes ran at once";
  const std::string pid = Runtimes("oldlist");
  EXPECT_THAT(pid, MatchesRegex("[0-9]+"));
  EXPECT_NE(pid, pidBefore);
  EXPECT_EQ(ProgramSHA("oldlist"), TheCarried().info.SHA256);
}

// A stand-in runtime (testing/test_runtime.c) that misbehaves as the
// controller's /etc/kelva-test-runtime says: each time the watch sees it and
// the previous runtime is put back and runs again.
TEST(RuntimeInstallPlant, AProgramThatMisbehavesInTheWatchIsPutBack) {
  const Carried& stand_in = TheStandIn();
  ASSERT_FALSE(stand_in.info.SHA256.empty());
  const std::string before = ProgramSHA("probe");
  const struct {
    const char* behaviour;
    std::string reason;  // a regular expression
  } cases[] = {
      {"exit-after 1", "The new runtime stopped by itself within [0-9]+ s\\."},
      {"no-start", "The new runtime wrote no RUNTIME_START to the event log in log\\.db\\."},
      {"wrong-pid", "The last RUNTIME_START in the event log is 15\\.9\\.0, PID 1, not 15\\.9\\.0, PID [0-9]+\\."},
      {"rewrite-tables", "The address tables changed: digital ([0-9]+) → [0-9]+, analog out [0-9]+ → [0-9]+, analog in [0-9]+ → [0-9]+\\."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.behaviour);
    Sh("probe", "echo '" + std::string(c.behaviour) + "' >/etc/kelva-test-runtime");
    Install r = InstallOn("probe", {.send = &stand_in});
    ExpectPutBack("probe", r, before, c.reason);
    Sh("probe", "rm -rf /root/kelva-deploy");
  }
  Sh("probe", "rm -f /etc/kelva-test-runtime; sqlite3 /var/www/KELVA/test.db "
              "\"DELETE FROM DOAddress WHERE Name = 'added by the test runtime'\"");
}

// The launcher starts the runtime again after it fails: a stand-in that
// fails 5 s into the watch (between its looks at 0 and 10 s) runs again
// under a new PID, which the watch sees; the previous runtime is put back.
TEST(RuntimeInstallPlant, ARuntimeItsLauncherRestartsDuringTheWatchIsPutBack) {
  const Carried& stand_in = TheStandIn();
  ASSERT_FALSE(stand_in.info.SHA256.empty());
  const std::string before = ProgramSHA("respawn");
  Sh("respawn", "rm -f /run/kelva-test-runtime-exited; echo 'exit-once-after 5' >/etc/kelva-test-runtime");
  Install r = InstallOn("respawn", {.send = &stand_in, .watch = 20s, .poll = 10s});
  ExpectPutBack("respawn", r, before, "The new runtime restarted during the check\\.");
  Sh("respawn", "rm -f /etc/kelva-test-runtime /run/kelva-test-runtime-exited");
}

}  // namespace
}  // namespace kelva::configure
