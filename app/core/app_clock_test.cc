// StartClockSync and StartTimezoneListInstall: the refusals before the job
// slot and the jobs they start on "config:progress".
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "app/core/app.h"
#include "app/core/testing/fake_controllers.h"
#include "app/core/testing/recording_shell.h"
#include "internal/configure/testing/fake_device.h"
#include "internal/timezone/timezone.h"

namespace kelva::app {
namespace {

// A configure::Link whose device is an in-memory FakeDevice that the dialer presets.
class Link : public configure::Link {
 public:
  configure::Device& device() override { return dev; }
  configure::testing::FakeDevice dev;
};

// Builds an App with a fake dialer and a real host key store in a per-test folder, then starts it
// on a recording shell.
class ClockJobsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    App::Options o;
    o.build = {"14.33", "on"};
    // Jobs need the store of SSH keys, so the App gets a folder of its own.
    dir_ = std::filesystem::temp_directory_path() /
           ("ClockJobsTest_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Removed first, so a folder left behind by an aborted run with the same pid and test name
    // starts empty.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    o.configDir = [d = dir_.string()]() -> base::Expected<std::string> { return d; };
    // Inspection agrees with build "14.33", so PackageError stays empty.
    o.inspect = [](std::string_view) -> base::Expected<archive::Info> { return archive::Info{.Version = "14.33"}; };
    o.configDialer = [this](const std::string&, const remote::Login&) -> base::Expected<std::unique_ptr<configure::Link>> {
      auto link = std::make_unique<Link>();
      // A controller an hour behind whose clock tool sets it; its zone list
      // already complete.
      link->dev.clock = std::chrono::system_clock::now() - std::chrono::seconds(3630);
      // The zone list file holds exactly the carried list, so the timezone install finds nothing
      // to add.
      link->dev.files.AddFile("/usr/share/zoneinfo/zoneinfos", std::string(timezone::CarriedList()));
      // A raw pointer is captured because the lambda is stored inside the device it refers to.
      configure::testing::FakeDevice* dev = &link->dev;
      // Only the config_clock command is answered, by setting the clock to now; other commands
      // return nullopt and are left to the fake. The 3630 s lag set above is reported in the
      // outcome as 60 minutes behind.
      link->dev.OnRun = [dev](const std::string& cmd, std::chrono::nanoseconds) -> std::optional<configure::RunResult> {
        if (!cmd.starts_with("/etc/config-tools/config_clock ")) return std::nullopt;
        dev->clock = std::chrono::system_clock::now();
        return configure::RunResult{};
      };
      // A test holds the job here to see the slot taken.
      while (hold_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      // Counted only after the hold ends, so dialed_ tells how many jobs actually connected.
      ++dialed_;
      return std::unique_ptr<configure::Link>(std::move(link));
    };
    app_ = App::NewApp("package", fc_, std::move(o));
    app_->startup(&shell_);
  }

  // The last event once it carries an outcome, with the slot free again.
  model::Json Outcome() {
    // Polls up to 2000 × 5 ms = 10 s; the slot check matters because the slot is freed only after
    // the last event is sent.
    for (int i = 0; i < 2000; ++i) {
      auto events = shell_.events(model::kConfigProgress);
      if (!events.empty() && events.back().payload.contains("outcome") && app_->busyMessage().empty()) {
        return events.back().payload;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "no outcome";
    return {};
  }

  ~ClockJobsTest() override {
    // The App goes first, because its destructor waits for job threads that may still use the
    // folder.
    app_.reset();
    std::filesystem::remove_all(dir_);
  }

  std::filesystem::path dir_;
  testing::FakeControllers fc_;
  testing::RecordingShell shell_;
  std::unique_ptr<App> app_;
  int dialed_ = 0;
  std::atomic<bool> hold_{false};
};

TEST_F(ClockJobsTest, RefuseABadHostAndABusySlot) {
  using Start = std::string (App::*)(const std::string&);
  // Each start is tried with a host that canonicalisation rejects and with the slot held as
  // "runtime", whose busy text is the refusal; done frees the slot for the next start. Neither
  // case emits an event or dials.
  for (Start start : {&App::StartClockSync, &App::StartTimezoneListInstall}) {
    EXPECT_EQ((app_.get()->*start)("10.213.4.11; reboot"), "Enter a hostname or IPv4 address.");
    auto held = app_->begin("runtime");
    ASSERT_TRUE(held.ok());
    EXPECT_EQ((app_.get()->*start)("10.213.4.11"), "A runtime install is running.");
    held.done();
  }
  EXPECT_TRUE(shell_.events().empty());
  EXPECT_EQ(dialed_, 0);
}

TEST_F(ClockJobsTest, StartTheirJobsOnTheConfigChannel) {
  // hold_ keeps the clock job inside the dialer with the slot taken, so the timezone start is
  // refused with the config job's text.
  hold_ = true;
  ASSERT_EQ(app_->StartClockSync("10.213.4.11"), "");
  EXPECT_EQ(app_->StartTimezoneListInstall("10.213.4.11"), "A configuration change is running.");
  hold_ = false;
  model::Json clock = Outcome();
  EXPECT_EQ(clock["outcome"], "success");
  EXPECT_EQ(clock["outcomeMessage"],
            "The controller clock now matches this PC. It was 60 minutes behind it. The timezone and the "
            "irrigation schedules are unchanged.");
  EXPECT_EQ(shell_.events(model::kConfigProgress).front().payload["message"], "Reading the controller clock");

  // This start succeeds only because Outcome waited until the slot was free.
  ASSERT_EQ(app_->StartTimezoneListInstall("10.213.4.11"), "");
  model::Json zones = Outcome();
  EXPECT_EQ(zones["outcome"], "unchanged");
  EXPECT_EQ(zones["outcomeMessage"],
            "The controller already offers every timezone the updater ships. Nothing was changed.");
  // One dial for each started job; the refused start never dialed.
  EXPECT_EQ(dialed_, 2);
}

}  // namespace
}  // namespace kelva::app
