// Configuration jobs started through the App: refusals before the slot, the
// events on "config:progress", the slot held until the last event was sent
// and the wait for short operations in flight.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <future>
#include <thread>

#include "app/core/app.h"
#include "app/core/testing/fake_controllers.h"
#include "app/core/testing/recording_shell.h"
#include "internal/configure/testing/fake_device.h"
#include "internal/configure/testing/fake_tls_controller.h"

namespace kelva::app {
namespace {

using testing::FakeControllers;
using testing::RecordingShell;

// A link that owns its FakeDevice, so each dial in ConfigJobTest gets a fresh device.
class FakeLink : public configure::Link {
 public:
  configure::Device& device() override { return dev; }
  configure::testing::FakeDevice dev;
};

// Records what every job-run saw while the shell recorded its events.
class ConfigJobTest : public ::testing::Test {
 protected:
  // Jobs need the store of host keys, so the App gets a real folder.
  void SetUp() override {
    // The process id and the test's name keep this folder apart from other runs and from the
    // fixture's other tests.
    dir_ = std::filesystem::temp_directory_path() /
           ("config_job_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::unique_ptr<App> Started() {
    App::Options o;
    o.build = {"14.33", "on"};
    o.configDir = [d = dir_.string()]() -> base::Expected<std::string> { return d; };
    o.inspect = [](std::string_view) -> base::Expected<archive::Info> {
      return archive::Info{.Version = "14.33"};
    };
    // Records each dial as the host plus its password state, for example "controller-1.local
    // without password", then fails with dialError_ when that error has a message.
    o.configDialer = [this](const std::string& host,
                            const remote::Login& login) -> base::Expected<std::unique_ptr<configure::Link>> {
      dialed_.push_back(host + (login.HasPassword ? " with " + login.Password : " without password"));
      if (!dialError_.message().empty()) return dialError_;
      return std::unique_ptr<configure::Link>(std::make_unique<FakeLink>());
    };
    // startup hands the App the recording shell; before it the App refuses with "The window is not
    // ready.", as ProfileChangeTest shows.
    auto a = App::NewApp("package", fc_, std::move(o));
    a->startup(&shell_);
    return a;
  }

  // Polls up to 2000 times at 5 ms, about ten seconds, for any config event with an outcome; FAIL
  // only returns from this helper, so the caller goes on.
  void WaitForOutcome() {
    for (int i = 0; i < 2000; ++i) {
      for (const auto& e : shell_.events(model::kConfigProgress)) {
        if (e.payload.contains("outcome")) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    FAIL() << "no outcome";
  }
  // Waits up to 400 rounds of 5 ms, about two seconds, for the slot to be free; it never fails
  // itself, so a later busyMessage check reports a slot still held.
  void WaitIdle(App& app) {
    for (int i = 0; i < 400 && !app.busyMessage().empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  std::filesystem::path dir_;
  FakeControllers fc_;
  RecordingShell shell_;
  std::vector<std::string> dialed_;
  base::Error dialError_;
};

// A bad host is refused before any slot is taken, and a held slot refuses the job with the
// holder's text; neither case emits, runs or dials.
TEST_F(ConfigJobTest, RefusalsComeBeforeTheSlot) {
  auto app = Started();
  std::atomic<int> ran = 0;
  auto job = [&](configure::Device&, const configure::Progress&) {
    ++ran;
    return std::string("success");
  };
  EXPECT_EQ(app->startConfigJob(" no/such host ", job), "Enter a hostname or IPv4 address.");
  EXPECT_EQ(app->busyMessage(), "");

  // begin("update") takes the slot as an update would, so the next start must see it.
  ASSERT_TRUE(app->begin("update").ok());
  EXPECT_EQ(app->startConfigJob("10.213.4.11", job), "An update is running.");
  EXPECT_TRUE(shell_.events().empty());
  EXPECT_EQ(ran, 0);
  EXPECT_TRUE(dialed_.empty());
}

// The job blocks after its first event until a second start has been tried, then records from
// inside itself whether the slot is still held after its last report.
TEST_F(ConfigJobTest, EventsGoOnTheConfigChannelAndTheSlotOutlivesTheLastOne) {
  auto app = Started();
  std::string busyAtLastEvent;
  std::atomic<bool> done = false;
  std::promise<void> go;
  std::shared_future<void> started = go.get_future().share();
  auto job = [&](configure::Device& d, const configure::Progress& p) {
    configure::Reporter r(p);
    r.Running("preflight", "Reading the controller clock");
    // Held here so the refusal below is checked while this job certainly owns the slot.
    started.wait();
    EXPECT_TRUE(d.Run("/bin/date -u +%s", std::chrono::seconds(30)).ok());
    r.End("check", "success", "Done.");
    // Read after the job's last report, so a slot freed on that event would show as an empty text.
    busyAtLastEvent = app->busyMessage();
    done = true;
    return std::string("success");
  };
  // A mixed-case name with a trailing dot is accepted; the dial record below shows its lowercase
  // form without the dot.
  ASSERT_EQ(app->startConfigJob("Controller-1.Local.", job), "");
  // While it runs, a second job and the short operations are refused.
  EXPECT_EQ(app->startConfigJob("10.213.4.12", job), "A configuration change is running.");
  go.set_value();
  WaitForOutcome();
  // Waiting for the outcome alone would race the busyMessage check below, so the slot is awaited
  // too.
  WaitIdle(*app);
  EXPECT_TRUE(done);
  EXPECT_EQ(busyAtLastEvent, "A configuration change is running.");
  EXPECT_EQ(app->busyMessage(), "");
  EXPECT_THAT(dialed_, ::testing::ElementsAre("controller-1.local without password"));
  auto events = shell_.events(model::kConfigProgress);
  // Exactly two events: the preflight step and one carrying the outcome, none of them on the
  // update channel.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].payload["step"], "preflight");
  EXPECT_EQ(events[1].payload["outcome"], "success");
  EXPECT_TRUE(shell_.events(model::kUpdateProgress).empty());
}

// A dial error ends the job before its function runs, still sends one outcome event with the
// user's text and frees the slot.
TEST_F(ConfigJobTest, ASignInFailureEndsTheJobUnchangedAndFreesTheSlot) {
  auto app = Started();
  dialError_ = base::Error("ssh: unable to authenticate: Access denied for 'password'");
  bool ran = false;
  ASSERT_EQ(app->startConfigJob("10.213.4.11",
                                [&](configure::Device&, const configure::Progress&) {
                                  ran = true;
                                  return std::string("success");
                                }),
            "");
  WaitForOutcome();
  WaitIdle(*app);
  EXPECT_FALSE(ran);
  auto events = shell_.events(model::kConfigProgress);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload["outcomeMessage"], "Password required. Nothing was changed.");
  EXPECT_EQ(app->busyMessage(), "");
}

// A short operation already in flight keeps the job from connecting until it ends, though the job
// itself is accepted at once.
TEST_F(ConfigJobTest, AProbeInFlightDelaysTheConnection) {
  auto app = Started();
  fc_.SetDevice("10.213.4.11", {.Host = "10.213.4.11", .Status = "kelva"});
  // Probes block inside the fake until released, and WaitProbing(1) returns once one has entered,
  // so the probe is truly in flight when the job starts.
  fc_.HoldProbes();
  std::thread early([&] { app->Probe("10.213.4.11"); });
  fc_.WaitProbing(1);
  ASSERT_EQ(app->startConfigJob("10.213.4.11",
                                [](configure::Device&, const configure::Progress& p) {
                                  return configure::Reporter(p).End("check", "success", "Done.");
                                }),
            "");
  // A 100 ms window: it cannot prove the job waits, only catch one that dialed too early.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(dialed_.empty()) << "the job connected while a probe was in flight";
  fc_.ReleaseProbes();
  early.join();
  WaitForOutcome();
  EXPECT_EQ(dialed_.size(), 1u);
}

}  // namespace
}  // namespace kelva::app

namespace kelva::app {
namespace {

using configure::testing::FakeTLSController;

// Forwards to the test's controller, which outlives the job.
class LinkTo : public configure::Link {
 public:
  explicit LinkTo(configure::Device& d) : d_(d) {}
  configure::Device& device() override { return d_; }

 private:
  configure::Device& d_;
};
// Passes Scan and WaitWeb through to the shared fake's reach, so each job gets its own object
// around the one controller.
class ReachTo : public configure::Reach {
 public:
  explicit ReachTo(configure::Reach& r) : r_(r) {}
  model::TLSReport Scan(const base::Context& c) override { return r_.Scan(c); }
  base::Error WaitWeb(const base::Context& c, std::chrono::nanoseconds t) override { return r_.WaitWeb(c, t); }

 private:
  configure::Reach& r_;
};

// The App is built in SetUp but not started, so a test can first check what an App without a
// window refuses.
class ProfileChangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("profile_app_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    App::Options o;
    o.build = {"14.33", "on"};
    o.configDir = [d = (dir_ / "config").string()]() -> base::Expected<std::string> { return d; };
    o.inspect = [](std::string_view) -> base::Expected<archive::Info> { return archive::Info{.Version = "14.33"}; };
    // Counts dials from the job's thread, hence the atomic, and gives every job a link to the one
    // fake device.
    o.configDialer = [this](const std::string&, const remote::Login&) -> base::Expected<std::unique_ptr<configure::Link>> {
      ++dials_;
      return std::unique_ptr<configure::Link>(std::make_unique<LinkTo>(ctl_.dev));
    };
    o.reach = [this](const std::string&) { return std::make_unique<ReachTo>(ctl_.reach); };
    app_ = App::NewApp("package", fc_, std::move(o));
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Returns the first outcome payload; on timeout it records a non-fatal failure and returns an
  // empty Json, so the test goes on and its payload checks fail.
  model::Json WaitForOutcome() {
    for (int i = 0; i < 2000; ++i) {
      for (const auto& e : shell_.events(model::kConfigProgress)) {
        if (e.payload.contains("outcome")) return e.payload;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "no outcome";
    return {};
  }

  std::filesystem::path dir_;
  FakeControllers fc_;
  RecordingShell shell_;
  FakeTLSController ctl_;
  std::atomic<int> dials_ = 0;
  std::unique_ptr<App> app_;
};

// Every refusal here comes before any dial or event, and none leaves the copy file behind.
TEST_F(ProfileChangeTest, RefusalsStartNothing) {
  EXPECT_EQ(app_->StartProfileChange("10.213.4.11", "tls-strong", true), "The window is not ready.");
  app_->startup(&shell_);
  EXPECT_EQ(app_->StartProfileChange("a b", "tls-strong", false), "Enter a hostname or IPv4 address.");
  EXPECT_EQ(app_->StartProfileChange("10.213.4.11", "tls-medium", false), "Unknown change.");
  // An empty answer from the save dialog counts as no place picked.
  shell_.AnswerNext(std::string());
  EXPECT_EQ(app_->StartProfileChange("10.213.4.11", "tls-strong", true),
            "No change was made: no place was picked for the copy on this PC.");
  shell_.AnswerNext(base::Error("the dialog could not be shown"));
  EXPECT_EQ(app_->StartProfileChange("10.213.4.11", "tls-strong", true), "the dialog could not be shown");
  // With the slot held by an update, the dialog still gets a path, yet the request is refused and
  // no file appears.
  ASSERT_TRUE(app_->begin("update").ok());
  shell_.AnswerNext((dir_ / "copy.zip").string());
  EXPECT_EQ(app_->StartProfileChange("10.213.4.11", "tls-strong", true), "An update is running.");

  // Three dialogs, one for each of the last three calls, so the dialog is shown before the slot is
  // checked.
  ASSERT_EQ(shell_.saves().size(), 3u);
  const SaveDialog d = shell_.saves()[0];
  EXPECT_EQ(d.Title, "Save a copy of the backup on this PC");
  EXPECT_THAT(d.DefaultFilename, ::testing::MatchesRegex(R"(KELVA-backup-10\.213\.4\.11-[0-9]{8}-[0-9]{4}\.zip)"));
  ASSERT_EQ(d.Filters.size(), 1u);
  EXPECT_EQ(d.Filters[0].DisplayName, "Zip archive (*.zip)");
  EXPECT_EQ(d.Filters[0].Pattern, "*.zip");
  EXPECT_EQ(dials_, 0);
  EXPECT_TRUE(shell_.events().empty());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "copy.zip"));
}

// A full change with a copy: one dial, the copy written on this PC and the backup report on the
// fake device.
TEST_F(ProfileChangeTest, ACopyOnThisPCAndTheLoginsPasswordStateInTheBackup) {
  app_->startup(&shell_);
  const std::string copy = (dir_ / "KELVA-backup.zip").string();
  shell_.AnswerNext(copy);
  ASSERT_EQ(app_->StartProfileChange("10.213.4.11", "tls-strong", true), "");
  model::Json last = WaitForOutcome();
  EXPECT_EQ(last["outcome"], "success") << last.dump();
  EXPECT_EQ(dials_, 1);
  EXPECT_TRUE(std::filesystem::exists(copy));
  EXPECT_GT(std::filesystem::file_size(copy), 200u);
  // No password was cached for the host: the backup's report says so.
  auto report = ctl_.dev.files.Content(last["backup"].get<std::string>() + "/report.txt");
  ASSERT_TRUE(report);
  // No SignIn ran, so the login carried no cached password and the report shows the root password
  // as empty.
  EXPECT_THAT(*report, ::testing::HasSubstr("  Root password          empty\n"));
  EXPECT_THAT(*report, ::testing::HasSubstr("by KELVA Updater 14.33."));
  auto events = shell_.events(model::kConfigProgress);
  bool sawCopy = false;
  // Keeps the last ok event of the backup step and checks that its message ends with the copy's
  // path after a separator.
  for (const auto& e : events) {
    if (e.payload["step"] == "backup" && e.payload["state"] == "ok") {
      sawCopy = e.payload["message"].get<std::string>().ends_with(" \xC2\xB7 copy: " + copy);
    }
  }
  EXPECT_TRUE(sawCopy);
}

// Both report actions refuse before startup; after it, copying fills the clipboard and saving
// handles cancel, success and an unwritable place.
TEST_F(ProfileChangeTest, TheReportOnTheClipboardAndInAFile) {
  model::ConfigStatus settings{.Host = "192.168.1.10", .Error = "No response"};
  model::TLSReport tls{.Host = "192.168.1.10", .Error = "No HTTPS answer on port 443."};
  EXPECT_EQ(app_->CopyConfigReport(settings, tls, {}).message(), "the window is not ready");
  EXPECT_EQ(app_->SaveConfigReport(settings, tls, {}).error().message(), "the window is not ready");
  app_->startup(&shell_);

  ASSERT_FALSE(app_->CopyConfigReport(settings, tls, {}));
  ASSERT_EQ(shell_.clipboard().size(), 1u);
  EXPECT_THAT(shell_.clipboard()[0], ::testing::HasSubstr("\nController 192.168.1.10\n"));

  // A cancelled dialog is a success with an empty path, not an error.
  shell_.AnswerNext(std::string());
  auto cancelled = app_->SaveConfigReport(settings, tls, {});
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(*cancelled, "");

  const std::string path = (dir_ / "report.txt").string();
  shell_.AnswerNext(path);
  auto saved = app_->SaveConfigReport(settings, tls, {});
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(*saved, path);
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_TRUE(text.str().starts_with("KELVA controller diagnostics report\nController 192.168.1.10\n"));
  EXPECT_THAT(text.str(), ::testing::HasSubstr("\n  Could not read the settings over SSH: No response\n"));

  // Two dialogs so far: the cancelled one and the one that wrote the file, which is checked here.
  ASSERT_EQ(shell_.saves().size(), 2u);
  EXPECT_EQ(shell_.saves()[1].Title, "Save diagnostics report");
  EXPECT_THAT(shell_.saves()[1].DefaultFilename,
              ::testing::MatchesRegex(R"(KELVA-diagnostics-192\.168\.1\.10-[0-9]{8}-[0-9]{4}\.txt)"));
  EXPECT_EQ(shell_.saves()[1].Filters[0].DisplayName, "Text file (*.txt)");

  // A place that cannot be written: a sentence, and nothing left behind.
  shell_.AnswerNext((dir_ / "missing" / "r.txt").string());
  // The folder does not exist, so writing fails and the text starts with a fixed prefix.
  auto failed = app_->SaveConfigReport(settings, tls, {});
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message(), ::testing::StartsWith("The report could not be saved: "));
}

}  // namespace
}  // namespace kelva::app
