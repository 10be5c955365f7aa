// Configuration jobs started through the App: refusals before the slot, the
// events on "config:progress", the slot held until the last event was sent
// and the wait for short operations in flight.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include <atomic>
#include <future>
#include <thread>

#include "app/core/app.h"
#include "app/core/testing/fake_controllers.h"
#include "app/core/testing/recording_shell.h"
#include "internal/configure/testing/fake_device.h"

namespace kelva::app {
namespace {

using testing::FakeControllers;
using testing::RecordingShell;

class FakeLink : public configure::Link {
 public:
  configure::Device& device() override { return dev; }
  configure::testing::FakeDevice dev;
};

// Records what every job-run saw while the shell recorded its events.
class ConfigJobTest : public ::testing::Test {
 protected:
  // Jobs need the store of SSH keys, so each test gets a folder of its own.
  ConfigJobTest() {
    dir_ = std::filesystem::temp_directory_path() /
           ("ConfigJobTest_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  ~ConfigJobTest() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::filesystem::path dir_;
  std::unique_ptr<App> Started() {
    App::Options o;
    o.build = {"14.33", "on"};
    o.configDir = [d = dir_.string()]() -> base::Expected<std::string> { return d; };
    o.inspect = [](std::string_view) -> base::Expected<archive::Info> {
      return archive::Info{.Version = "14.33"};
    };
    o.configDialer = [this](const std::string& host,
                            const remote::Login& login) -> base::Expected<std::unique_ptr<configure::Link>> {
      dialed_.push_back(host + (login.HasPassword ? " with " + login.Password : " without password"));
      if (!dialError_.message().empty()) return dialError_;
      return std::unique_ptr<configure::Link>(std::make_unique<FakeLink>());
    };
    auto a = App::NewApp("package", fc_, std::move(o));
    a->startup(&shell_);
    return a;
  }

  void WaitForOutcome() {
    for (int i = 0; i < 2000; ++i) {
      for (const auto& e : shell_.events(model::kConfigProgress)) {
        if (e.payload.contains("outcome")) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    FAIL() << "no outcome";
  }
  void WaitIdle(App& app) {
    for (int i = 0; i < 400 && !app.busyMessage().empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  FakeControllers fc_;
  RecordingShell shell_;
  std::vector<std::string> dialed_;
  base::Error dialError_;
};

TEST_F(ConfigJobTest, RefusalsComeBeforeTheSlot) {
  auto app = Started();
  std::atomic<int> ran = 0;
  auto job = [&](configure::Device&, const configure::Progress&) {
    ++ran;
    return std::string("success");
  };
  EXPECT_EQ(app->startConfigJob(" no/such host ", job), "Enter a hostname or IPv4 address.");
  EXPECT_EQ(app->busyMessage(), "");

  ASSERT_TRUE(app->begin("update").ok());
  EXPECT_EQ(app->startConfigJob("10.213.4.11", job), "An update is running.");
  EXPECT_TRUE(shell_.events().empty());
  EXPECT_EQ(ran, 0);
  EXPECT_TRUE(dialed_.empty());
}

TEST_F(ConfigJobTest, EventsGoOnTheConfigChannelAndTheSlotOutlivesTheLastOne) {
  auto app = Started();
  std::string busyAtLastEvent;
  std::atomic<bool> done = false;
  std::promise<void> tried;  // the job runs on once the second start was tried
  std::shared_future<void> triedSecond = tried.get_future().share();
  auto job = [&](configure::Device& d, const configure::Progress& p) {
    triedSecond.wait();
    configure::Reporter r(p);
    r.Running("preflight", "Reading the controller clock");
    EXPECT_TRUE(d.Run("/bin/date -u +%s", std::chrono::seconds(30)).ok());
    r.End("check", "success", "Done.");
    busyAtLastEvent = app->busyMessage();
    done = true;
    return std::string("success");
  };
  ASSERT_EQ(app->startConfigJob("Controller-1.Local.", job), "");
  // While it runs, a second job and the short operations are refused.
  EXPECT_EQ(app->startConfigJob("10.213.4.12", job), "A configuration change is running.");
  tried.set_value();
  WaitForOutcome();
  WaitIdle(*app);
  EXPECT_TRUE(done);
  EXPECT_EQ(busyAtLastEvent, "A configuration change is running.");
  EXPECT_EQ(app->busyMessage(), "");
  EXPECT_THAT(dialed_, ::testing::ElementsAre("controller-1.local without password"));
  auto events = shell_.events(model::kConfigProgress);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].payload["step"], "preflight");
  EXPECT_EQ(events[1].payload["outcome"], "success");
  EXPECT_TRUE(shell_.events(model::kUpdateProgress).empty());
}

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

TEST_F(ConfigJobTest, AProbeInFlightDelaysTheConnection) {
  auto app = Started();
  fc_.SetDevice("10.213.4.11", {.Host = "10.213.4.11", .Status = "kelva"});
  fc_.HoldProbes();
  std::thread early([&] { app->Probe("10.213.4.11"); });
  fc_.WaitProbing(1);
  ASSERT_EQ(app->startConfigJob("10.213.4.11",
                                [](configure::Device&, const configure::Progress& p) {
                                  return configure::Reporter(p).End("check", "success", "Done.");
                                }),
            "");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(dialed_.empty()) << "the job connected while a probe was in flight";
  fc_.ReleaseProbes();
  early.join();
  WaitForOutcome();
  EXPECT_EQ(dialed_.size(), 1u);
}

}  // namespace
}  // namespace kelva::app
