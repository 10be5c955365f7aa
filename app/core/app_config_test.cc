/*
 * Exercises the App's settings read and TLS check against FakeControllers, with a real host key
 * store in a per-test temporary folder. The tests cover refused hosts, the Host and empty-password
 * fields a read fills, and the dropping of a rejected cached password. They also check how each
 * operation relates to the job slot: GetConfigStatus is counted in flight and holds an update
 * back, CheckTLS is not counted. The last test goes through CallBound to check the JSON argument
 * and result shapes the front end sees.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "app/core/app.h"
#include "app/core/bound.h"
#include "app/core/testing/fake_controllers.h"
#include "app/core/testing/recording_shell.h"

namespace kelva::app {
namespace {

using testing::FakeControllers;
using ::testing::ElementsAre;

// The busy text TextsOf gives the "update" job, which StartUpdate takes.
constexpr char kBusy[] = "An update is running.";
constexpr char kInvalid[] = "Enter a hostname or IPv4 address.";

// An ordinary read: HTTPS with the standard TLS profile and an RSA 2048 certificate with 400 days
// left.
model::ConfigStatus Standard() {
  return {.Hostname = "plc", .WebMode = "https", .TLSProfile = "standard", .Layout = "unmodified",
          .Certificate = model::CertSummary{.KeyType = "RSA", .KeyBits = 2048, .DaysLeft = 400}};
}

class AppConfigTest : public ::testing::Test {
 protected:
  // The App is started in the constructor, so every test begins with the store open and the shell
  // set.
  AppConfigTest() {
    // Jobs need the store of SSH keys, so the App gets a folder of its own.
    dir_ = std::filesystem::temp_directory_path() /
           ("app_config_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    App::Options o;
    o.build = {"14.33", "on"};
    o.configDir = [d = dir_.string()]() -> base::Expected<std::string> { return d; };
    o.inspect = [](std::string_view) -> base::Expected<archive::Info> { return archive::Info{.Version = "14.33"}; };
    app_ = App::NewApp("bytes", fc_, o);
    app_->startup(&shell_);
  }

  // Holds the fake's calls, runs `call` until it is held, then starts an update.
  void HoldAndStartUpdate(const std::function<void()>& call) {
    // Once the held call is inside the fake it has already been admitted, and StartUpdate then
    // takes the slot while that call is still running.
    fc_.HoldProbes();
    early_ = std::thread(call);
    fc_.WaitProbing(1);
    ASSERT_EQ(app_->StartUpdate("10.0.0.9"), "");
  }
  void WaitForUpdate() {
    // Polls up to 2000 × 5 ms = 10 s for the fake to record an update.
    for (int i = 0; i < 2000 && fc_.updates().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  void WaitIdle() {
    // Waits for the update job to free the slot before the fixture is torn down.
    for (int i = 0; i < 2000 && !app_->busyMessage().empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  ~AppConfigTest() override {
    app_.reset();
    std::filesystem::remove_all(dir_);
  }

  std::filesystem::path dir_;
  FakeControllers fc_;
  testing::RecordingShell shell_;
  std::unique_ptr<App> app_;
  std::thread early_;
};

TEST_F(AppConfigTest, InvalidHostsGiveOnlyTheError) {
  // The inner space makes " bad host " invalid and the loopback address is refused too; each
  // result holds only the error, and the fake is never called.
  EXPECT_EQ(app_->GetConfigStatus(" bad host "), model::ConfigStatus{.Error = kInvalid});
  EXPECT_EQ(app_->CheckTLS("127.0.0.1"), model::TLSReport{.Error = kInvalid});
  EXPECT_TRUE(fc_.reads().empty());
  EXPECT_TRUE(fc_.tlsChecks().empty());
}

TEST_F(AppConfigTest, ReadFillsHostAndHowItSignedIn) {
  fc_.SetSettings("10.0.0.5", Standard());
  model::ConfigStatus s = app_->GetConfigStatus(" 10.0.0.5 ");
  model::ConfigStatus want = Standard();
  want.Host = "10.0.0.5";
  want.SSH.EmptyPassword = true;  // no password cached for the host
  EXPECT_EQ(s, want);

  // With the cached password from a sign-in the read uses it.
  fc_.SetPassword("10.0.0.6", "pw", {.Host = "10.0.0.6", .Status = "kelva"});
  fc_.SetSettings("10.0.0.6", Standard());
  ASSERT_EQ(app_->SignIn("10.0.0.6", "pw").Status, "kelva");
  s = app_->GetConfigStatus("10.0.0.6");
  EXPECT_EQ(s.Error, "");
  EXPECT_FALSE(s.SSH.EmptyPassword);
  ASSERT_EQ(fc_.reads().size(), 2u);
  EXPECT_EQ(fc_.reads()[1].password, "pw");
  EXPECT_TRUE(fc_.reads()[1].hasPassword);
}

TEST_F(AppConfigTest, FailedReadKeepsHostAndDropsARejectedPassword) {
  fc_.SetPassword("10.0.0.6", "old", {.Host = "10.0.0.6", .Status = "kelva"});
  ASSERT_EQ(app_->SignIn("10.0.0.6", "old").Status, "kelva");
  // The cached "old" is now rejected, so the read fails and forgetRejected drops it from the
  // cache.
  fc_.SetPassword("10.0.0.6", "new", {.Host = "10.0.0.6", .Status = "kelva"});  // changed on the controller
  model::ConfigStatus s = app_->GetConfigStatus("10.0.0.6");
  EXPECT_EQ(s, (model::ConfigStatus{.Host = "10.0.0.6", .Error = "Password was not accepted"}));
  EXPECT_FALSE(app_->login("10.0.0.6").HasPassword);

  // An unknown host gives "No response"; EmptyPassword stays false because only a read without an
  // error sets it.
  s = app_->GetConfigStatus("10.0.0.7");
  EXPECT_EQ(s.Host, "10.0.0.7");
  EXPECT_EQ(s.Error, "No response");
  EXPECT_FALSE(s.SSH.EmptyPassword);
  EXPECT_EQ(s.WebMode, "");
}

// A read admitted before a job takes the slot delays the job; one that comes
// later is refused with the busy text without connecting.
TEST_F(AppConfigTest, ReadIsAShortOperation) {
  fc_.SetSettings("10.0.0.5", Standard());
  HoldAndStartUpdate([&] { EXPECT_EQ(app_->GetConfigStatus("10.0.0.5").Error, ""); });
  ASSERT_EQ(app_->busyMessage(), kBusy);
  // Both are refused with the update's busy text and Host filled in, and neither reaches the fake.
  EXPECT_EQ(app_->GetConfigStatus("10.0.0.5"), (model::ConfigStatus{.Host = "10.0.0.5", .Error = kBusy}));
  EXPECT_EQ(app_->CheckTLS("10.0.0.5"), (model::TLSReport{.Host = "10.0.0.5", .Error = kBusy}));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(fc_.updates().empty());
  fc_.ReleaseProbes();
  early_.join();
  WaitForUpdate();
  EXPECT_THAT(fc_.probesRunningAtUpdate(), ElementsAre(0));
  EXPECT_EQ(fc_.reads().size(), 1u);
  EXPECT_TRUE(fc_.tlsChecks().empty());
  WaitIdle();
}

// The TLS check is not counted in flight: a job starts while it runs.
TEST_F(AppConfigTest, CheckTLSDoesNotHoldBackAJob) {
  model::TLSReport r{.Host = "10.0.0.5", .Protocols = {{"TLS 1.2", true, "TLS_AES"}}};
  fc_.SetTLS("10.0.0.5", r);
  // The update runs while this TLS check is still held, which probesRunningAtUpdate records as 1.
  HoldAndStartUpdate([&] { EXPECT_EQ(app_->CheckTLS("10.0.0.5"), r); });
  WaitForUpdate();
  EXPECT_THAT(fc_.updates(), ElementsAre("10.0.0.9"));
  EXPECT_THAT(fc_.probesRunningAtUpdate(), ElementsAre(1));
  fc_.ReleaseProbes();
  early_.join();
  WaitIdle();
}

TEST_F(AppConfigTest, BoundOperationsTakeRecordsAndSendEmptyListsAsNull) {
  using model::Json;
  fc_.SetSettings("10.0.0.5", Standard());
  fc_.SetTLS("10.0.0.5", model::TLSReport{.Host = "10.0.0.5",
                                          .Protocols = {{"TLS 1.0", true, ""}, {"TLS 1.3", true, ""}}});
  // CallBound takes the arguments as a JSON array, as the front end sends them.
  base::Expected<Json> settings = CallBound(*app_, "GetConfigStatus", Json::array({"10.0.0.5"}));
  base::Expected<Json> report = CallBound(*app_, "CheckTLS", Json::array({"10.0.0.5"}));
  ASSERT_TRUE(settings.ok() && report.ok());
  EXPECT_EQ((*settings)["tlsProfile"], "standard");

  base::Expected<Json> findings = CallBound(*app_, "Findings", Json::array({*settings, *report}));
  ASSERT_TRUE(findings.ok()) << findings.error().message();
  ASSERT_TRUE(findings->is_array());
  // The read had no cached password, so its record carries EmptyPassword and a second finding,
  // "ssh-empty-password", follows the TLS one.
  EXPECT_EQ((*findings)[0]["id"], "tls-old");
  EXPECT_EQ((*findings)[0]["fix"], "tls-strong");
  EXPECT_EQ((*findings)[1]["id"], "ssh-empty-password");
  base::Expected<Json> actions = CallBound(*app_, "Actions", Json::array({*settings, *report}));
  ASSERT_TRUE(actions.ok());
  EXPECT_EQ(actions->dump(), R"([{"id":"tls-strong","label":"Switch to Strong","available":true}])");

  // Nothing to say, or no records yet: null, not [].
  for (const char* op : {"Findings", "Actions"}) {
    SCOPED_TRACE(op);
    // Null records give JSON null, and a string where an object is expected fails decoding with a
    // message naming the argument index and the operation.
    base::Expected<Json> none = CallBound(*app_, op, Json::array({nullptr, nullptr}));
    ASSERT_TRUE(none.ok()) << none.error().message();
    EXPECT_EQ(none->dump(), "null");
    base::Expected<Json> wrong = CallBound(*app_, op, Json::array({"x", Json::object()}));
    ASSERT_FALSE(wrong.ok());
    EXPECT_EQ(wrong.error().message(), std::string("argument 1 of ") + op + " must be an object");
  }
  // "::1" is refused by canonicalisation, yet the report still serialises every field, with empty
  // lists as null and the host as "".
  base::Expected<Json> invalid = CallBound(*app_, "CheckTLS", Json::array({"::1"}));
  ASSERT_TRUE(invalid.ok());
  EXPECT_EQ(invalid->dump(), R"({"host":"","error":"Enter a hostname or IPv4 address.","protocols":null,"weak":null})");
}

}  // namespace
}  // namespace kelva::app
