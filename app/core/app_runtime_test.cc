// The runtime install started through the App: the gate and the refusals
// before the slot, the job "runtime" on "runtime:progress", the testing
// switch KELVA_UPDATER_FAIL_CHECK, and closing the window while the job is
// between stopping one runtime and starting the next.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "app/core/app.h"
#include "app/core/testing/fake_controllers.h"
#include "app/core/testing/recording_shell.h"
#include "internal/archive/runtime.h"
#include "internal/configure/testing/fake_runtime_host.h"

namespace kelva::app {
namespace {

using namespace std::chrono_literals;
using configure::testing::FakeProgram;
using configure::testing::FakeRuntimeHost;
using testing::FakeControllers;
using testing::RecordingShell;

// Hands every dialed install the fixture's one FakeRuntimeHost, so tests can hook its commands and
// read the files the install wrote.
class FakeRuntimeLink : public configure::RuntimeLink {
 public:
  explicit FakeRuntimeLink(FakeRuntimeHost& h) : h_(h) {}
  configure::RuntimeHost& host() override { return h_; }

 private:
  FakeRuntimeHost& h_;
};

class RuntimeJobTest : public ::testing::Test {
 protected:
  // Jobs need the store of SSH keys, so each test gets a folder of its own.
  RuntimeJobTest() {
    // The process id and the test's name keep concurrent runs and tests apart; leftovers from an
    // earlier run are removed first.
    dir_ = std::filesystem::temp_directory_path() /
           ("RuntimeJobTest_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  std::filesystem::path dir_;
  // Unsets the testing switch so one test's value does not reach the next, and removes the folder,
  // ignoring errors.
  ~RuntimeJobTest() override {
    unsetenv("KELVA_UPDATER_FAIL_CHECK");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // `install` sets the build's runtime switch, and `carry` whether a runtime is handed over with
  // setRuntime. closeWait_ is copied here, so a test must change it before calling Started.
  std::unique_ptr<App> Started(const std::string& install = "on", bool carry = true) {
    App::Options o;
    o.build = {"14.33", install};
    o.configDir = [d = dir_.string()]() -> base::Expected<std::string> { return d; };
    o.inspect = [](std::string_view) -> base::Expected<archive::Info> { return archive::Info{.Version = "14.33"}; };
    // Records each host dialed and returns a link to host_. The shortened watch and poll keep the
    // job fast.
    o.runtimeDialer = [this](const std::string& host,
                             const remote::Login&) -> base::Expected<std::unique_ptr<configure::RuntimeLink>> {
      dialed_.push_back(host);
      return std::unique_ptr<configure::RuntimeLink>(std::make_unique<FakeRuntimeLink>(host_));
    };
    o.runtimeWatch = 30ms;
    o.runtimePoll = 10ms;
    o.closeWait = closeWait_;
    auto a = App::NewApp("package", fc_, std::move(o));
    if (carry) {
      // A fake program of version 15.0.1, inspected for its info, with the source the manifest
      // check below looks for.
      const std::string program = FakeProgram("15.0.1");
      model::RuntimeInfo info = archive::InspectRuntime(program).value();
      info.Source = "abc1234";
      a->setRuntime(model::Json(info).dump(), program);
    }
    a->startup(&shell_);
    return a;
  }

  // The outcome of the first job whose events start at `from`.
  std::string WaitForOutcome(size_t from = 0) {
    // Returns the outcome of the first runtime:progress event at or after `from` that has one,
    // polling every 5 ms for up to 10 s. Passing the count seen before a job skips earlier jobs'
    // outcomes.
    for (int i = 0; i < 2000; ++i) {
      auto events = shell_.events(model::kRuntimeProgress);
      for (size_t at = from; at < events.size(); ++at) {
        if (events[at].payload.contains("outcome")) return events[at].payload["outcome"];
      }
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "no outcome";
    return "";
  }
  // Waits up to 5 s for the slot to be free.
  void WaitIdle(App& app) {
    for (int i = 0; i < 1000 && !app.busyMessage().empty(); ++i) std::this_thread::sleep_for(5ms);
  }

  FakeControllers fc_;
  RecordingShell shell_;
  FakeRuntimeHost host_;
  std::vector<std::string> dialed_;
  // How long closing waits for a switch to end: 60 s unless a test lowers it.
  std::chrono::nanoseconds closeWait_ = 60s;
};

// Each refusal comes from its own App: build switch off, no runtime carried, a host CanonicalHost
// rejects, and a slot taken by begin("config"). None sends an event or dials.
TEST_F(RuntimeJobTest, RefusalsComeBeforeTheSlotAndSendNothing) {
  EXPECT_EQ(Started("off")->StartRuntimeInstall("bad host!", false),
            "Installing the runtime is not enabled in this build.");
  EXPECT_EQ(Started("on", false)->StartRuntimeInstall("bad host!", false), "This Updater carries no runtime.");
  auto app = Started();
  EXPECT_EQ(app->StartRuntimeInstall("bad host!", false), "Enter a hostname or IPv4 address.");
  ASSERT_TRUE(app->begin("config").ok());
  EXPECT_EQ(app->StartRuntimeInstall("10.213.7.11", false), "A configuration change is running.");
  EXPECT_TRUE(shell_.events().empty());
  EXPECT_TRUE(dialed_.empty());
}

TEST_F(RuntimeJobTest, InstallsAsTheJobRuntime) {
  auto app = Started();
  // The spaces around the host are trimmed before dialing. A second start while the first runs
  // gets the running job's text.
  EXPECT_EQ(app->StartRuntimeInstall(" 10.213.7.11 ", false), "");
  EXPECT_EQ(app->busyMessage(), "A runtime install is running.");
  EXPECT_EQ(app->StartRuntimeInstall("10.213.7.12", false), "A runtime install is running.");
  EXPECT_EQ(WaitForOutcome(), "success");
  WaitIdle(*app);
  EXPECT_EQ(app->busyMessage(), "");
  EXPECT_EQ(dialed_, std::vector<std::string>{"10.213.7.11"});
  auto events = shell_.events(model::kRuntimeProgress);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().payload["step"], "preflight");
  EXPECT_EQ(events.back().payload["outcomeMessage"],
            "The controller now runs 15.0.1. The previous runtime and the databases are backed up in " +
                events.back().payload["backup"].get<std::string>() + ".");
  // The manifest names this build and the carried program's source.
  const std::string manifest = host_.files.Content(events.back().payload["backup"].get<std::string>() +
                                                   "/manifest.json").value_or("");
  EXPECT_THAT(manifest, ::testing::HasSubstr("\"updater\": \"14.33\""));
  EXPECT_THAT(manifest, ::testing::HasSubstr("\"source\": \"abc1234\""));
  // The shortened watch: "for 0 s" with the test's 30 ms.
  bool watched = false;
  // The test's 30 ms watch shows as 0 whole seconds in the message.
  for (const auto& e : events) watched |= e.payload.value("message", "") == "Watching 15.0.1 for 0 s, then reading its start in the event log";
  EXPECT_TRUE(watched);
}

TEST_F(RuntimeJobTest, OnlyFailCheckOneForcesTheRestore) {
  // Only the value 1 forces the failed check and so the restore; "yes" leaves the install to
  // succeed. For each value, host_ is reset and the events seen so far are skipped.
  for (const char* value : {"yes", "1"}) {
    SCOPED_TRACE(value);
    host_ = FakeRuntimeHost();
    const size_t from = shell_.events(model::kRuntimeProgress).size();
    setenv("KELVA_UPDATER_FAIL_CHECK", value, 1);
    auto app = Started();
    ASSERT_EQ(app->StartRuntimeInstall("10.213.7.11", false), "");
    EXPECT_EQ(WaitForOutcome(from), std::string(value) == "1" ? "restored" : "success");
    WaitIdle(*app);
  }
}

// Holds the controller's launcher (the span between stopping one runtime and
// starting the next) until Release.
class LauncherHold {
 public:
  // The hook runs on the job's thread. At the launcher command it marks launching and blocks until
  // Release. Returning nullopt leaves each command's result to the fake.
  explicit LauncherHold(FakeRuntimeHost& host) {
    host.OnRun = [this](const std::string& cmd) -> std::optional<remote::Result> {
      if (cmd == "/etc/init.d/runtime") {
        std::unique_lock lock(mu_);
        launching_ = true;
        cv_.notify_all();
        cv_.wait(lock, [this] { return release_; });
      }
      return std::nullopt;
    };
  }
  // True once the launcher was reached, false if 20 s pass first.
  bool WaitLaunching() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [this] { return launching_; });
  }
  // Sets the flag under the lock, then wakes the held command.
  void Release() {
    {
      std::lock_guard lock(mu_);
      release_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool launching_ = false, release_ = false;
};

// Closing during the switch waits until the new runtime was started (or the
// bound ran out), then closes; the job itself goes on.
TEST_F(RuntimeJobTest, ClosingWaitsForTheSwitchToEnd) {
  // The job is held inside the span, and the Yes answer is queued before beforeClose asks.
  LauncherHold hold(host_);
  auto app = Started();
  ASSERT_EQ(app->StartRuntimeInstall("10.213.7.11", false), "");
  ASSERT_TRUE(hold.WaitLaunching());
  shell_.AnswerNext(std::string("Yes"));
  auto closing = std::async(std::launch::async, [&] { return app->beforeClose(&shell_); });
  // After 200 ms beforeClose must still be waiting, since the old runtime is stopped and the new
  // one not yet started.
  EXPECT_EQ(closing.wait_for(200ms), std::future_status::timeout) << "closed while no runtime ran";
  hold.Release();
  // False lets the window close; it comes only after Release let the launcher finish.
  EXPECT_FALSE(closing.get()) << "the window closes once the new runtime was started";
  EXPECT_EQ(shell_.questions().at(0).Message,
            "A runtime install is still running. Closing now skips the check afterwards, so a failed runtime "
            "would not be put back. Close anyway?");
  EXPECT_EQ(WaitForOutcome(), "success");
  WaitIdle(*app);
}

TEST_F(RuntimeJobTest, ClosingWaitsABoundedTime) {
  // With a 100 ms bound, Yes closes after the bound though the span is still open, and No keeps
  // the window open without waiting.
  closeWait_ = 100ms;
  LauncherHold hold(host_);
  auto app = Started();
  ASSERT_EQ(app->StartRuntimeInstall("10.213.7.11", false), "");
  ASSERT_TRUE(hold.WaitLaunching());
  shell_.AnswerNext(std::string("Yes"));
  EXPECT_FALSE(app->beforeClose(&shell_)) << "closes after the bound although the job is still switching";
  shell_.AnswerNext(std::string("No"));
  EXPECT_TRUE(app->beforeClose(&shell_)) << "No keeps the window open without waiting";
  hold.Release();
  EXPECT_EQ(WaitForOutcome(), "success");
  WaitIdle(*app);
}

}  // namespace
}  // namespace kelva::app
