/*
 * Tests the App against FakeControllers and a RecordingShell, each AppTest with its own temporary
 * folder as the configuration folder. A single slot admits one job at a time through begin, and
 * short operations go through enter. A job admitted while a probe runs waits for it, while later
 * starts, probes, sign-ins and scans are refused with the job's busy text. The tests also cover
 * events sent before startup, the package-version rules, the store of SSH keys, the password
 * cache, discovery scans, UTF-8 repair of controller text, health reads and the carried runtime's
 * report.
 */
#include "app/core/app.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/core/bound.h"
#include "app/core/testing/fake_controllers.h"
#include "internal/base/crypto.h"
#include "app/core/testing/recording_shell.h"

namespace kelva::app {
namespace {

using testing::FakeControllers;
using testing::RecordingShell;
using ::testing::ElementsAre;
namespace fs = std::filesystem;

// A public key line the store tests write into known_hosts to pin hosts.
constexpr char kKey[] =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIPfb/fW1JknI9rYOjwLRJzF6X1HskcrzVU0cNzksSQ6g";

// A device that reads as a controller of the given version.
model::Device Kelva(const std::string& host, const std::string& version = "14.33") {
  return {.Host = host, .Status = "kelva", .Version = version};
}

// Reports the package as `version` with one file, whatever bytes the App passes, so build and
// package versions can be set apart.
App::InspectFunc PackageOf(const std::string& version) {
  return [version](std::string_view) -> base::Expected<archive::Info> {
    return archive::Info{.Version = version, .Files = {{"MainMenu.php", std::string(64, 'a')}}};
  };
}

// A /24 prefix on eth0, with Net and Mask giving the CIDR as 32-bit numbers.
discover::Prefix Net10() {
  return {.Interface = "eth0", .CIDR = "10.0.0.0/24", .Net = 0x0a000000, .Mask = 0xffffff00,
          .Self = 0x0a000001};
}

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep folders of concurrent runs and tests apart.
    dir_ = fs::temp_directory_path() /
           ("app_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  App::Options Options(const std::string& build = "14.33", const std::string& pkg = "14.33") {
    App::Options o;
    o.build = {build, "on"};
    o.configDir = [d = dir_.string()]() -> base::Expected<std::string> { return d; };
    o.inspect = PackageOf(pkg);
    return o;
  }

  // An App that has been started with the recording shell.
  std::unique_ptr<App> Started() {
    auto a = App::NewApp("package bytes", fc_, Options());
    a->startup(&shell_);
    return a;
  }

  // Where startup puts the store of SSH keys inside the configuration folder.
  fs::path KnownHostsFile() const { return dir_ / "KELVA Updater" / "known_hosts"; }

  // Waits for the job's last event (the one with an outcome).
  void WaitForOutcome(size_t jobs = 1) {
    for (int i = 0; i < 2000; ++i) {
      size_t n = 0;
      for (const auto& e : shell_.events(model::kUpdateProgress)) {
        if (e.payload.contains("outcome")) ++n;
      }
      if (n >= jobs) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    FAIL() << "no outcome";
  }

  fs::path dir_;
  FakeControllers fc_;
  RecordingShell shell_;
};

TEST_F(AppTest, ProbeAdmittedBeforeJobDelaysItAndLaterOnesAreRefused) {
  auto app = Started();
  fc_.SetDevice("10.0.0.5", Kelva("10.0.0.5"));
  fc_.HoldProbes();
  // The early probe is held inside the fake, so it is in flight when the job is started.
  std::thread early([&] { EXPECT_EQ(app->Probe("10.0.0.5").Status, "kelva"); });
  fc_.WaitProbing(1);

  // The job takes the slot at once, but its task does not run the update until the held probe
  // ends.
  ASSERT_EQ(app->StartUpdate("10.0.0.6"), "");
  // While the early probe runs, the job holds the slot but has not started.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(fc_.updates().empty());
  EXPECT_EQ(app->busyMessage(), "An update is running.");

  // Every later start and every operation on a controller is refused with the running job's text,
  // as an error device.
  const std::string busy = "An update is running.";
  EXPECT_EQ(app->StartUpdate("10.0.0.7"), busy);
  for (const model::Device& d : {app->Probe("10.0.0.5"), app->SignIn("10.0.0.5", "pw"),
                                 app->TrustHostKey("10.0.0.5")}) {
    EXPECT_EQ(d, (model::Device{.Host = "10.0.0.5", .Status = "error", .Error = busy}));
  }
  app->StartDiscovery();
  // A refused scan neither connects nor sends a status.
  EXPECT_EQ(fc_.probes().size(), 1u) << "refused operations must not connect";

  fc_.ReleaseProbes();
  early.join();
  WaitForOutcome();
  EXPECT_THAT(fc_.updates(), ElementsAre("10.0.0.6"));
  // probesRunningAtUpdate records how many probes were running when each update began: none.
  EXPECT_THAT(fc_.probesRunningAtUpdate(), ElementsAre(0));
  EXPECT_TRUE(shell_.events(model::kDiscoveryStatus).empty());

  // The slot is free again once the job's task has ended.
  for (int i = 0; i < 200 && !app->busyMessage().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(app->busyMessage(), "");
  EXPECT_EQ(app->Probe("10.0.0.5").Status, "kelva");
}

// Eight threads each try 25 starts, mixed with probes. Each of the 200 calls is either started or
// refused, each start runs one update, and no update overlaps a probe.
TEST_F(AppTest, SlotAndInflightUnderManyConcurrentCallers) {
  auto app = Started();
  fc_.SetDevice("10.0.0.5", Kelva("10.0.0.5"));
  std::atomic<int> started{0}, refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 25; ++j) {
        std::string r = app->StartUpdate("10.0.0.6");
        (r.empty() ? started : refused)++;
        app->Probe("10.0.0.5");
      }
    });
  }
  for (auto& t : threads) t.join();
  // Waits for as many outcomes as jobs started.
  WaitForOutcome(static_cast<size_t>(started.load()));
  EXPECT_GE(started.load(), 1);
  EXPECT_EQ(started + refused, 200);
  // No update ever ran while a probe was connected.
  for (int running : fc_.probesRunningAtUpdate()) EXPECT_EQ(running, 0);
  EXPECT_EQ(fc_.updates().size(), static_cast<size_t>(started.load()));
}

TEST_F(AppTest, EventsBeforeStartupAreDropped) {
  // Before startup there is no shell, so the early emit goes nowhere; a job still starts, and the
  // reset waits for it.
  auto app = App::NewApp("bytes", fc_, Options());
  app->emit(model::kReleaseStatus, model::Json{{"state", "early"}});
  EXPECT_EQ(app->StartUpdate("10.0.0.6"), "");
  app.reset();  // waits for the job, whose events go nowhere
  EXPECT_EQ(fc_.updates().size(), 1u);

  app = App::NewApp("bytes", fc_, Options());
  app->startup(&shell_);
  // After startup, events reach the shell on the release:status channel.
  app->emit(model::kReleaseStatus, model::Json{{"state", "late"}});
  auto events = shell_.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].channel, "release:status");
  EXPECT_EQ(events[0].payload["state"], "late");
}

TEST_F(AppTest, UpdateEventsGoOutOnTheUpdateChannel) {
  auto app = Started();
  // The host is trimmed. The fake sends one running event and then the outcome, and the payload
  // keeps the field order shown.
  ASSERT_EQ(app->StartUpdate(" 10.0.0.6 "), "");
  WaitForOutcome();
  auto events = shell_.events(model::kUpdateProgress);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].payload.dump(), R"({"step":"connect","state":"running","percent":-1})");
  EXPECT_EQ(events[1].payload["outcome"], "success");
  EXPECT_THAT(fc_.updates(), ElementsAre("10.0.0.6"));
}

TEST_F(AppTest, BeforeCloseAsksOnlyWhileAJobRuns) {
  auto app = Started();
  // Without a job, beforeClose returns false at once and asks nothing.
  EXPECT_FALSE(app->beforeClose(&shell_));
  EXPECT_TRUE(shell_.questions().empty());

  Admission slot = app->begin("update");
  ASSERT_TRUE(slot.ok());
  struct Case {
    const char* name;
    base::Expected<std::string> answer;
    bool keepOpen;
  };
  // Anything but Yes keeps the window open: No, a dismissed dialog and a dialog that failed.
  const Case cases[] = {
      {"No", std::string("No"), true},
      {"dismissed", std::string(""), true},
      {"dialog error", base::Error("no display"), true},
      {"Yes", std::string("Yes"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    shell_.AnswerNext(c.answer);
    EXPECT_EQ(app->beforeClose(&shell_), c.keepOpen);
  }
  auto qs = shell_.questions();
  ASSERT_EQ(qs.size(), 4u);
  // The question uses the running job's close text, offers Yes and No, and makes No both the
  // default and the cancel answer.
  EXPECT_EQ(qs[0].Title, "KELVA Updater");
  EXPECT_EQ(qs[0].Message, TextsOf("update").CloseQuestion);
  EXPECT_THAT(qs[0].Buttons, ElementsAre("Yes", "No"));
  EXPECT_EQ(qs[0].DefaultButton, "No");
  EXPECT_EQ(qs[0].CancelButton, "No");
  slot.done();

  // A config job asks with its own text.
  ASSERT_TRUE(app->begin("config").ok());
  shell_.AnswerNext(std::string("No"));
  EXPECT_TRUE(app->beforeClose(&shell_));
  EXPECT_THAT(shell_.questions().back().Message,
              ::testing::StartsWith("A configuration change is still running."));
}

TEST_F(AppTest, BeginRefusesWithTheRunningJobsBusyText) {
  auto app = Started();
  // begin refuses with the text of the job holding the slot, not the one asked for, and enter is
  // refused the same way. After done, any kind may begin.
  Admission first = app->begin("runtime");
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(app->begin("update").refusal, "A runtime install is running.");
  EXPECT_EQ(app->enter().refusal, "A runtime install is running.");
  first.done();
  EXPECT_TRUE(app->begin("selfupdate").ok());
  EXPECT_EQ(app->busyMessage(), "KELVA Updater is updating itself.");
}

// A dev build takes the package's version. Any other build must match its package; a mismatch is
// reported and refuses updates with the same text.
TEST_F(AppTest, PackageVersionRules) {
  struct Case {
    std::string build, pkg, version, error;
  };
  const Case cases[] = {
      {"dev", "14.40", "14.40", ""},
      {"14.33", "14.33", "14.33", ""},
      {"14.33", "15.0", "14.33", "this build says 14.33 but the package is 15.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.build + " carrying " + c.pkg);
    auto app = App::NewApp("bytes", fc_, Options(c.build, c.pkg));
    app->startup(&shell_);
    EXPECT_EQ(app->GetPackageVersion(), c.version);
    EXPECT_EQ(app->PackageError(), c.error);
    if (!c.error.empty()) {
      EXPECT_EQ(app->StartUpdate("10.0.0.6"), c.error);
    }
  }
  App::Options broken = Options();
  broken.inspect = [](std::string_view) -> base::Expected<archive::Info> {
    return base::Error("package has no MANIFEST.sha256");
  };
  // A package that inspect cannot read is reported even without startup, and StartUpdate refuses
  // with its error before taking the slot.
  auto app = App::NewApp("bytes", fc_, broken);
  EXPECT_EQ(app->PackageError(), "package has no MANIFEST.sha256");
  EXPECT_EQ(app->StartUpdate("10.0.0.6"), "package has no MANIFEST.sha256");
  EXPECT_TRUE(fc_.updates().empty());
  EXPECT_TRUE(app->busyMessage().empty());
}

TEST_F(AppTest, StartUpdateRefusesABadHostBeforeTakingTheSlot) {
  auto app = Started();
  // The host is checked before the slot is taken, so busyMessage stays empty.
  EXPECT_EQ(app->StartUpdate("not a host!"), "Enter a hostname or IPv4 address.");
  EXPECT_EQ(app->busyMessage(), "");
}

// startup opens the store, creating its file in the configuration folder, and login hands the
// store to each connection.
TEST_F(AppTest, StartupOpensTheStoreInTheConfigFolder) {
  auto app = Started();
  ASSERT_NE(app->hostKeys(), nullptr);
  EXPECT_TRUE(fs::exists(KnownHostsFile()));
  EXPECT_TRUE(app->login("10.0.0.5").HostKeys != nullptr);
}

TEST_F(AppTest, WithoutAStoreProbesRunButJobsAreRefused) {
  // A file where the store's folder should be: the folder cannot be made.
  std::ofstream(dir_ / "blocked") << "";
  struct Case {
    const char* name;
    std::function<base::Expected<std::string>()> configDir;
    std::string reason;
  };
  // Two ways the store cannot open: no configuration folder, and a store folder path that runs
  // through the blocked file.
  const Case cases[] = {
      {"no configuration folder", []() -> base::Expected<std::string> { return base::Error("no home"); },
       "no home"},
      {"store folder cannot be made",
       [d = (dir_ / "blocked").string()]() -> base::Expected<std::string> { return d; }, "blocked/KELVA Updater"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    App::Options o = Options();
    o.configDir = c.configDir;
    auto app = App::NewApp("bytes", fc_, o);
    app->startup(&shell_);
    EXPECT_EQ(app->hostKeys(), nullptr);
    fc_.SetDevice("10.0.0.5", Kelva("10.0.0.5"));
    // Probes and TrustHostKey still connect without a store, and the probe is told there is none.
    EXPECT_EQ(app->Probe("10.0.0.5").Status, "kelva");
    EXPECT_FALSE(fc_.probes().back().hasStore);
    EXPECT_EQ(app->TrustHostKey("10.0.0.5").Status, "kelva");

    // Jobs need the store. The refusal names the reason, comes before the slot and sends no event.
    std::string refusal = app->StartUpdate("10.0.0.5");
    EXPECT_THAT(refusal, ::testing::StartsWith("KELVA Updater could not open its store of SSH keys ("));
    EXPECT_THAT(refusal, ::testing::HasSubstr(c.reason));
    EXPECT_THAT(refusal, ::testing::EndsWith(
                             "), so it cannot check that it talks to the right controller. Nothing was changed."));
    EXPECT_EQ(app->busyMessage(), "");
  }
  EXPECT_TRUE(fc_.updates().empty());
  EXPECT_TRUE(shell_.events(model::kUpdateProgress).empty());
}

// Starts threads until `allowed` is used up, then refuses as a system out of
// threads does.
base::ThreadStarter ThreadsUpTo(std::shared_ptr<std::atomic<int>> allowed) {
  return [allowed](std::function<void()> fn) -> base::Expected<std::jthread> {
    // fetch_sub returns the count before subtracting. With 1 allowed, the first call sees 1 and
    // starts a thread, and the next sees 0 and is refused. Refused calls push the count below
    // zero, so the test stores a new value rather than adding.
    if (allowed->fetch_sub(1) <= 0) return base::Error("could not start a thread: Resource temporarily unavailable");
    return base::StartThread(std::move(fn));
  };
}

TEST_F(AppTest, AJobWhoseThreadCannotStartGivesTheSlotBack) {
  auto allowed = std::make_shared<std::atomic<int>>(0);
  App::Options o = Options();
  o.startThread = ThreadsUpTo(allowed);
  auto app = App::NewApp("bytes", fc_, o);
  app->startup(&shell_);
  // A thread that cannot start gives a refusal with the thread error inside, and the slot is
  // handed back.
  EXPECT_EQ(app->StartUpdate("10.0.0.6"),
            "KELVA Updater could not start the job (could not start a thread: Resource temporarily "
            "unavailable). Nothing was changed.");
  EXPECT_EQ(app->busyMessage(), "");
  EXPECT_TRUE(fc_.updates().empty());

  // A scan that cannot start says so and leaves nothing in flight.
  fc_.SetPrefixes({discover::Prefix{.Interface = "eth0", .CIDR = "10.0.0.0/24"}}, {"10.0.0.2"});
  // A scan whose thread cannot start sends a single status: not scanning, with the error.
  app->StartDiscovery();
  auto status = shell_.events(model::kDiscoveryStatus);
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0].payload.dump(),
            R"({"scanning":false,"private":true,"message":"Discovery stopped: could not start a thread: )"
            R"(Resource temporarily unavailable."})");

  // With threads again the next job starts and is not held by anything.
  allowed->store(1);
  // With one thread allowed again, the update's task starts and runs.
  ASSERT_EQ(app->StartUpdate("10.0.0.6"), "");
  WaitForOutcome();
  EXPECT_THAT(fc_.updates(), ElementsAre("10.0.0.6"));
}

TEST_F(AppTest, AScanThatStopsWithAnErrorEndsWithIt) {
  auto app = Started();
  fc_.SetPrefixes({discover::Prefix{.Interface = "eth0", .CIDR = "10.0.0.0/24"}}, {});
  fc_.SetScanError(base::Error("could not start a thread: Resource temporarily unavailable"));
  // A scan that ends with an error sends its start status, then a final one with scanning false
  // and the error. The reset waits for the scan.
  app->StartDiscovery();
  app.reset();
  auto status = shell_.events(model::kDiscoveryStatus);
  ASSERT_EQ(status.size(), 2u);
  EXPECT_EQ(status[1].payload["message"],
            "Discovery stopped: could not start a thread: Resource temporarily unavailable.");
  EXPECT_EQ(status[1].payload["scanning"], false);
}

TEST_F(AppTest, ControllerTextThatIsNotUTF8ReachesThePageRepaired) {
  // Where controller bytes enter what the App sends, each with a byte that
  // is not UTF-8; every result and event must be writable JSON with U+FFFD.
  const std::string repl = "\xEF\xBF\xBD";
  // Each byte that is not UTF-8 becomes one U+FFFD. The two bytes in the backup file name give
  // two, and the one before "crire" gives one.
  auto app = Started();
  struct Case {
    const char* name;
    model::Device probed;
    std::string want;  // how the device's version or detail reads on the page
  };
  const Case probes[] = {
      {"UI version from a Latin-1 config.php", Kelva("10.0.0.2", "14.3\xE9"), "14.3" + repl},
      {"methods an SSH server lists in its refusal",
       model::Device{.Host = "10.0.0.3", .Status = "needs_password", .Error = "Password required",
                     .Detail = "ssh: unable to authenticate: Authentication that can continue: pass\xF6rd"},
       "ssh: unable to authenticate: Authentication that can continue: pass" + repl + "rd"},
  };
  for (const Case& c : probes) {
    SCOPED_TRACE(c.name);
    fc_.SetDevice(c.probed.Host, c.probed);
    // CallBound goes through the page's binding, so its JSON is what the page would get, and dump
    // must not throw.
    base::Expected<model::Json> r = CallBound(*app, "Probe", model::Json::array({c.probed.Host}));
    ASSERT_TRUE(r.ok()) << r.error().message();
    std::string text;
    ASSERT_NO_THROW(text = r->dump());
    EXPECT_THAT(text, ::testing::HasSubstr(c.want));
  }
  // The same version on "discovery:device".
  fc_.SetPrefixes({Net10()}, {"10.0.0.2"});
  app->StartDiscovery();
  // Waits for the scan's end status, the second discovery:status event.
  for (int i = 0; i < 2000 && shell_.events(model::kDiscoveryStatus).size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // And the update's events: a file name in a backup error, tar's message in
  // the final event of a failed restore.
  fc_.SetUpdateEvents({
      model::Event{.Step = "backup", .State = "error", .Message = "Could not read the current software.",
                   .Percent = -1, .Detail = "/var/www/KELVA/Gr\xFC\xDF" ".php changed while it was being backed up"},
      model::Event{.Step = "restore", .State = "error", .Message = "Could not restore the backup.", .Percent = -1,
                   .Detail = "tar -C /var/www/KELVA -xzf x: Process exited with status 2\ntar: \xE9" "crire: No space",
                   .Outcome = "restore_failed"},
  });
  // The "\xE9" "crire" literals are split because c is a hex digit and would otherwise extend the
  // escape.
  ASSERT_EQ(app->StartUpdate("10.0.0.2"), "");
  WaitForOutcome();
  // The reset waits for the scan and the job. discovery:status events are only checked for being
  // writable and are left out of the comparison.
  app.reset();
  std::vector<std::string> sent;
  for (const auto& e : shell_.events()) {
    std::string text;
    ASSERT_NO_THROW(text = e.payload.dump()) << e.channel;
    if (e.channel != model::kDiscoveryStatus) sent.push_back(e.channel + " " + text);
  }
  EXPECT_THAT(sent, ElementsAre(
                        R"(discovery:device {"host":"10.0.0.2","status":"kelva","version":"14.3)" + repl + R"("})",
                        R"(update:progress {"step":"backup","state":"error","message":"Could not read the current )"
                        R"(software.","percent":-1,"detail":"/var/www/KELVA/Gr)" + repl + repl +
                            R"(.php changed while it was being backed up"})",
                        R"(update:progress {"step":"restore","state":"error","message":"Could not restore the )"
                        R"(backup.","percent":-1,"detail":"tar -C /var/www/KELVA -xzf x: Process exited with )"
                        R"(status 2\ntar: )" + repl + R"(crire: No space","outcome":"restore_failed"})"));
}

// SignIn refuses an empty password, one over 256 bytes, and one with a tab, line feed or DEL. Each
// refusal comes before any connection, with status needs_password.
TEST_F(AppTest, SignInChecksThePasswordBeforeConnecting) {
  auto app = Started();
  struct Case {
    const char* name;
    std::string password;
    std::string error;
  };
  const Case cases[] = {
      {"empty", "", "Enter the password."},
      {"257 bytes", std::string(257, 'x'), "The password is too long."},
      {"tab", "pass\tword", "The password contains a character that cannot be sent."},
      {"line feed", "pass\n", "The password contains a character that cannot be sent."},
      {"delete", std::string("pass\x7f"), "The password contains a character that cannot be sent."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(app->SignIn("10.0.0.5", c.password),
              (model::Device{.Host = "10.0.0.5", .Status = "needs_password", .Error = c.error}));
  }
  EXPECT_TRUE(fc_.probes().empty());

  // An empty host reads as invalid and keeps the host empty.
  EXPECT_EQ(app->SignIn("", "pw").Status, "invalid");
  EXPECT_EQ(app->SignIn("", "pw").Host, "");
  EXPECT_EQ(app->SignIn("", "pw").Error, "Enter a hostname or IPv4 address.");

  // The longest and non-ASCII passwords are sent.
  app->SignIn("10.0.0.5", std::string(256, 'x'));
  app->SignIn("10.0.0.5", "pässwörd");
  // Both the 256-byte password and the non-ASCII one were accepted and probed.
  EXPECT_EQ(fc_.probes().size(), 2u);
}

TEST_F(AppTest, PasswordCacheFollowsSignInAndRejection) {
  auto app = Started();
  fc_.SetPassword("10.0.0.9", "right", Kelva("10.0.0.9"));

  // A rejected sign-in caches nothing; an accepted one is cached and used by later probes.
  EXPECT_EQ(app->Probe("10.0.0.9").Status, "needs_password");
  EXPECT_EQ(app->SignIn("10.0.0.9", "wrong").Status, "password_rejected");
  EXPECT_FALSE(app->login("10.0.0.9").HasPassword);

  EXPECT_EQ(app->SignIn("10.0.0.9", "right").Status, "kelva");
  EXPECT_EQ(app->Probe("10.0.0.9").Status, "kelva");
  EXPECT_EQ(fc_.probes().back().password, "right");
  EXPECT_TRUE(fc_.probes().back().hasPassword);

  // Changed on the controller: the cached one is rejected once and dropped.
  fc_.SetPassword("10.0.0.9", "changed", Kelva("10.0.0.9"));
  // A cached password the controller now rejects reports password_rejected once and is dropped, so
  // the next probe asks for a password.
  EXPECT_EQ(app->Probe("10.0.0.9").Status, "password_rejected");
  EXPECT_FALSE(app->login("10.0.0.9").HasPassword);
  EXPECT_EQ(app->Probe("10.0.0.9").Status, "needs_password");

  // A job takes the snapshot but does not drop a rejected password.
  EXPECT_EQ(app->SignIn("10.0.0.9", "changed").Status, "kelva");
  // forgetRejected drops the password only for password_rejected; unreachable keeps it.
  app->forgetRejected("10.0.0.9", "unreachable");
  EXPECT_TRUE(app->login("10.0.0.9").HasPassword);
}

// A sign-in that reaches a not_kelva device keeps the password; one ending in error does not.
TEST_F(AppTest, NotKelvaSignInIsCachedOtherStatusesAreNot) {
  auto app = Started();
  fc_.SetPassword("10.0.0.3", "pw", model::Device{.Host = "10.0.0.3", .Status = "not_kelva"});
  EXPECT_EQ(app->SignIn("10.0.0.3", "pw").Status, "not_kelva");
  EXPECT_EQ(app->login("10.0.0.3").Password, "pw");
  fc_.SetPassword("10.0.0.4", "pw", model::Device{.Host = "10.0.0.4", .Status = "error"});
  EXPECT_EQ(app->SignIn("10.0.0.4", "pw").Status, "error");
  EXPECT_FALSE(app->login("10.0.0.4").HasPassword);
}

TEST_F(AppTest, TrustHostKeyForgetsThePinnedKeyThenProbes) {
  auto app = Started();
  {
    // Two hosts pinned with the same key.
    std::ofstream(KnownHostsFile()) << "10.0.0.7 " << kKey << "\n10.0.0.8 " << kKey << "\n";
  }
  // The store keys its entries by host and port 22.
  ASSERT_TRUE(app->hostKeys()->Known("10.0.0.7:22"));
  fc_.SetDevice("10.0.0.7", Kelva("10.0.0.7"));
  // TrustHostKey drops only this host's pinned key and returns what the probe after it found.
  EXPECT_EQ(app->TrustHostKey("10.0.0.7"), Kelva("10.0.0.7"));
  EXPECT_FALSE(app->hostKeys()->Known("10.0.0.7:22"));
  EXPECT_TRUE(app->hostKeys()->Known("10.0.0.8:22"));
  EXPECT_EQ(app->TrustHostKey("bad host!").Status, "invalid");
}

TEST_F(AppTest, TrustHostKeyReportsAStoreThatCannotBeWritten) {
  auto app = Started();
  { std::ofstream(KnownHostsFile()) << "10.0.0.7 " << kKey << "\n"; }
  // The rewrite goes through "<file>.tmp"; a directory there makes it fail.
  fs::create_directories(KnownHostsFile().string() + ".tmp/x");
  // The rewrite fails: the error device has a detail, no probe runs and the key stays.
  model::Device d = app->TrustHostKey("10.0.0.7");
  EXPECT_EQ(d.Host, "10.0.0.7");
  EXPECT_EQ(d.Status, "error");
  EXPECT_EQ(d.Error, "Could not update the stored SSH keys.");
  EXPECT_FALSE(d.Detail.empty());
  EXPECT_TRUE(fc_.probes().empty());
  EXPECT_TRUE(app->hostKeys()->Known("10.0.0.7:22"));
}

// scanProbe lists kelva always, and needs_password and password_rejected only when the device has
// a page. It never lists not_kelva, unreachable or error. It lists host_key_changed only for a
// host already pinned in the store.
TEST_F(AppTest, ScanProbeListingRules) {
  auto app = Started();
  { std::ofstream(KnownHostsFile()) << "10.0.0.20 " << kKey << "\n"; }
  struct Case {
    std::string host, status;
    bool page;
    bool listed;
  };
  const Case cases[] = {
      {"10.0.0.11", "kelva", false, true},
      {"10.0.0.12", "not_kelva", true, false},
      {"10.0.0.13", "unreachable", true, false},
      {"10.0.0.14", "error", true, false},
      {"10.0.0.15", "needs_password", true, true},
      {"10.0.0.16", "needs_password", false, false},
      {"10.0.0.17", "password_rejected", true, true},
      {"10.0.0.18", "host_key_changed", false, false},
      {"10.0.0.20", "host_key_changed", false, true},  // pinned: listed without a page
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host + " " + c.status);
    fc_.SetDevice(c.host, model::Device{.Host = c.host, .Status = c.status});
    fc_.SetPage(c.host, c.page);
    auto [d, listed] = app->scanProbe(c.host);
    EXPECT_EQ(d.Status, c.status);
    EXPECT_EQ(listed, c.listed);
  }
}

TEST_F(AppTest, DiscoveryWithoutAPrivateNetwork) {
  auto app = Started();
  // With no private prefix, the scan sends one final status and probes nothing.
  app->StartDiscovery();
  app.reset();
  auto events = shell_.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload.dump(),
            R"({"scanning":false,"private":false,"message":"Not on a private network"})");
}

TEST_F(AppTest, DiscoveryReportsListedControllersBetweenStartAndEnd) {
  auto app = Started();
  fc_.SetPrefixes({Net10()}, {"10.0.0.2", "10.0.0.3", "10.0.0.4"});
  fc_.SetDevice("10.0.0.2", Kelva("10.0.0.2"));
  fc_.SetDevice("10.0.0.3", model::Device{.Host = "10.0.0.3", .Status = "not_kelva"});
  fc_.SetDevice("10.0.0.4", Kelva("10.0.0.4", "14.20"));
  // The scan lists only controllers, not the not_kelva device. They come between a start status
  // naming the prefix and an end status with an empty message.
  EXPECT_THAT(app->ListSubnets(), ElementsAre(model::Subnet{"eth0", "10.0.0.0/24"}));
  app->StartDiscovery();
  app.reset();
  std::vector<std::string> seen;
  for (const auto& e : shell_.events()) seen.push_back(e.channel + " " + e.payload.dump());
  EXPECT_THAT(seen,
              ElementsAre(
                  R"(discovery:status {"scanning":true,"private":true,"message":"Scanning 10.0.0.0/24"})",
                  R"(discovery:device {"host":"10.0.0.2","status":"kelva","version":"14.33"})",
                  R"(discovery:device {"host":"10.0.0.4","status":"kelva","version":"14.20"})",
                  R"(discovery:status {"scanning":false,"private":true,"message":""})"));
}

TEST_F(AppTest, JobStartedDuringAScanStopsItAndWaitsForRunningProbes) {
  auto app = Started();
  fc_.SetPrefixes({Net10()}, {"10.0.0.2", "10.0.0.3", "10.0.0.4"});
  fc_.SetDevice("10.0.0.2", Kelva("10.0.0.2"));
  fc_.HoldProbes();
  // The update started mid-scan stops the scan, waits for the one held probe, and runs with no
  // probe running.
  app->StartDiscovery();
  fc_.WaitProbing(1);
  ASSERT_EQ(app->StartUpdate("10.0.0.2"), "");
  fc_.ReleaseProbes();
  WaitForOutcome();
  app.reset();
  EXPECT_TRUE(fc_.scanSawStop());
  EXPECT_EQ(fc_.probes().size(), 1u);
  EXPECT_THAT(fc_.probesRunningAtUpdate(), ElementsAre(0));
  // The running probe's device and the end status come before the job's events.
  std::vector<std::string> channels;
  for (const auto& e : shell_.events()) channels.push_back(e.channel);
  // The held probe's device and the scan's end status are sent before the job's two events.
  EXPECT_THAT(channels, ElementsAre("discovery:status", "discovery:device", "discovery:status",
                                    "update:progress", "update:progress"));
}

TEST_F(AppTest, StartDiscoveryReplacesARunningScan) {
  auto app = Started();
  fc_.SetPrefixes({Net10()}, {"10.0.0.2", "10.0.0.3"});
  fc_.HoldProbes();
  app->StartDiscovery();
  fc_.WaitProbing(1);
  // The second scan stops the first; the four statuses are the start and end of each.
  app->StartDiscovery();
  fc_.ReleaseProbes();
  app.reset();
  EXPECT_TRUE(fc_.scanSawStop());
  EXPECT_EQ(shell_.events(model::kDiscoveryStatus).size(), 4u);
}

}  // namespace
}  // namespace kelva::app

namespace kelva::app {
namespace {

class HealthTest : public ::testing::Test {
 protected:
  // The App is never started here, so nothing has a shell to send to.
  void SetUp() override {
    App::Options o;
    o.build = {"14.33", "on"};
    o.configDir = []() -> base::Expected<std::string> { return base::Error("none in tests"); };
    o.inspect = PackageOf("14.33");
    app_ = App::NewApp("package bytes", fc_, o);
  }
  FakeControllers fc_;
  std::unique_ptr<App> app_;
};

// A rejected host gets only the error. A valid one refused while a job runs reports the canonical
// form: trimmed, lower-cased, without the final dot. Nothing is read.
TEST_F(HealthTest, RefusesBadHostsAndRunningJobsWithoutReading) {
  model::HealthStatus bad = app_->GetHealthStatus("10.0.0.5; reboot");
  EXPECT_EQ(bad, (model::HealthStatus{.Error = "Enter a hostname or IPv4 address."}));
  Admission job = app_->begin("runtime");
  model::HealthStatus busy = app_->GetHealthStatus(" Controller-1.Local. ");
  EXPECT_EQ(busy, (model::HealthStatus{.Host = "controller-1.local", .Error = "A runtime install is running."}));
  job.done();
  EXPECT_TRUE(fc_.healthReads().empty());
}

TEST_F(HealthTest, ReadsWithTheCachedPasswordAndForgetsARejectedOne) {
  fc_.SetPassword("10.0.0.5", "pw", model::Device{.Host = "10.0.0.5", .Status = "kelva"});
  ASSERT_EQ(app_->SignIn("10.0.0.5", "pw").Status, "kelva");
  fc_.SetHealth("10.0.0.5", {.Health = {.Process = {.State = "running"}, .SQLite = "ok"}});
  model::HealthStatus h = app_->GetHealthStatus("10.0.0.5");
  EXPECT_EQ(h.Host, "10.0.0.5");
  EXPECT_EQ(h.Process.State, "running");

  // The controller now rejects the cached password: this read reports it, and the next read goes
  // without a password.
  fc_.SetHealth("10.0.0.5", {.Health = {.Error = "Password was not accepted", .Detail = "ssh: unable to authenticate"},
                             .LoginStatus = "password_rejected"});
  EXPECT_EQ(app_->GetHealthStatus("10.0.0.5").Error, "Password was not accepted");
  app_->GetHealthStatus("10.0.0.5");
  auto reads = fc_.healthReads();
  ASSERT_EQ(reads.size(), 3u);
  EXPECT_TRUE(reads[0].hasPassword);
  EXPECT_EQ(reads[0].password, "pw");
  EXPECT_TRUE(reads[1].hasPassword);
  EXPECT_FALSE(reads[2].hasPassword) << "the rejected password was forgotten";
  // The read was a short operation: a job may start now.
  Admission job = app_->begin("update");
  EXPECT_TRUE(job.ok());
  job.done();
}

TEST_F(HealthTest, RuntimePackageReportsWhatLoaded) {
  // Before setRuntime: enabled by the build switch, nothing available.
  EXPECT_EQ(app_->GetRuntimePackage(), (model::RuntimePackage{.Enabled = true}));
  // A program that fails to load reports the loader's error and leaves runtimeBin empty.
  app_->setRuntime(R"({"version": "15.0.1", "sha256": "00", "size": 3})", "bad");
  EXPECT_EQ(app_->GetRuntimePackage(),
            (model::RuntimePackage{.Enabled = true, .Error = "the runtime binary is not an ELF file"}));
  EXPECT_TRUE(app_->runtimeBin().empty());

  // An ARM EABI5 hard-float executable with its marker.
  std::string bin(52, '\0');
  bin.replace(0, 6, "\x7f" "ELF\x01\x01");
  bin[16] = 2;
  bin[18] = 40;
  bin[37] = 0x04;
  bin[39] = 0x05;
  // The marker's 15 bytes are the 14 characters of PLC_VER=15.0.1 plus the NUL, which the explicit
  // length keeps.
  bin += std::string("PLC_VER=15.0.1\0", 15);
  App::Options o;
  o.build = {"14.33", "off"};
  o.configDir = []() -> base::Expected<std::string> { return base::Error("none in tests"); };
  o.inspect = PackageOf("14.33");
  auto off = App::NewApp("package bytes", fc_, o);
  const std::string sha = base::Sha256Hex(bin);
  // The manifest's digest and size match the bytes, so the load succeeds.
  off->setRuntime(R"({"version":"15.0.1","sha256":")" + sha + R"(","size":)" + std::to_string(bin.size()) +
                      R"(,"source":"abc1234"})",
                  bin);
  // With the build switch off, the runtime is available but not enabled.
  EXPECT_EQ(off->GetRuntimePackage(),
            (model::RuntimePackage{.Enabled = false, .Available = true, .Version = "15.0.1", .SHA256 = sha,
                                   .Size = int64_t(bin.size()), .Source = "abc1234"}));
  // runtimeBin views the owned copy, equal to the bytes given.
  EXPECT_EQ(off->runtimeBin(), bin);
}

}  // namespace
}  // namespace kelva::app
