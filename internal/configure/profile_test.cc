// The TLS profile change against a fake controller whose configuration tool
// relinks tls.conf, and a fake view from this PC that sees what the link
// (or, after a restart that did nothing, the old profile) serves.
#include "internal/configure/profile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>

#include "internal/configure/lock.h"
#include "internal/configure/testing/fake_tls_controller.h"
#include "internal/tlsconf/settings.h"

namespace kelva::configure {
namespace {

using ::testing::HasSubstr;
using std::chrono::seconds;

// The job's start time; ChangeProfile derives the expected backup folder below from it.
const TimePoint kStart = TimePoint(seconds(1714558272));  // 2024-05-01T10:11:12Z
// The backup folder ChangeProfile should create for kStart. Tests compare it with event Backup
// fields and with the paths of written files.
const std::string kDir = "/etc/lighttpd/kelva/backup/20240501101112";

// The controller and this PC's view of it, with the job's events.
struct Controller : testing::FakeTLSController {
  using Tool = testing::FakeTLSController::Tool;

  // Runs ChangeProfile with a fixed version and start time, and switches to Strong unless a case
  // names another action. The progress callback records each event. On the event that carries an
  // outcome, it also records whether the lock file still exists. That is how tests show the lock
  // is released only after the last event.
  std::string Change(ProfileChange change = {}) {
    if (change.Action.empty()) change.Action = "tls-strong";
    change.Version = "14.33";
    change.Now = kStart;
    return ChangeProfile(base::Context(), dev, reach, change,
                         [this](const model::Event& e) {
                           events.push_back(e);
                           if (!e.Outcome.empty()) lockAtEnd = dev.files.Exists(kLockPath);
                         },
                         pc);
  }

  const model::Event& Last() const { return events.back(); }
  // True when any recorded device call starts with `prefix`. The fake logs each operation as a
  // string such as a verb followed by a path or command.
  bool Ran(const std::string& prefix) const {
    return std::any_of(dev.calls.begin(), dev.calls.end(),
                       [&](const std::string& c) { return c.starts_with(prefix); });
  }
  // Position of the first call starting with `prefix`, or dev.calls.size() when none does. Tests
  // compare two positions to check call order.
  size_t Index(const std::string& prefix) const {
    return std::find_if(dev.calls.begin(), dev.calls.end(), [&](const std::string& c) { return c.starts_with(prefix); }) -
           dev.calls.begin();
  }

  // The PC clock passed to ChangeProfile for the lock's content, starting at kStart.
  base::FakeClock pc{kStart};
  std::vector<model::Event> events;
  bool lockAtEnd = false;
};

// Each TEST_F gets a fresh fake controller through the Controller base. Table tests either reset
// the fixture by hand or build a new Controller for each case.
class ProfileTest : public ::testing::Test, public Controller {};
using Tool = Controller::Tool;

TEST_F(ProfileTest, SwitchesToStrongStepByStep) {
  // EmptyPassword is set so that the backup's report shows the root password as empty.
  ASSERT_EQ(Change({.EmptyPassword = true}), "success");
  std::vector<std::string> steps;
  for (const auto& e : events) steps.push_back(e.Step + " " + e.State);
  EXPECT_THAT(steps, ::testing::ElementsAre("preflight running", "preflight ok", "backup running", "backup ok",
                                            "apply running", "apply ok", "check running", "check ok"));
  EXPECT_EQ(events[0].Message, "Reading the controller and testing HTTPS from this PC");
  // Event 3 is "backup ok". With no PC copy, both its message and its Backup field are the folder.
  EXPECT_EQ(events[3].Message, kDir);
  EXPECT_EQ(events[3].Backup, kDir);
  EXPECT_EQ(events[4].Message, "Switching to Strong; the web UI pauses for a few seconds");
  EXPECT_EQ(events[6].Message, "Checking the web UI from this PC");
  const std::string text = "The TLS profile is now Strong. TLS 1.0 and 1.1 are refused. The backup is on the "
                           "controller in " + kDir + ".";
  EXPECT_EQ(Last(), (model::Event{.Step = "check", .State = "ok", .Message = text, .Backup = kDir,
                                  .Outcome = "success", .OutcomeMessage = text}));
  // Only the last event carries an outcome.
  for (const auto& e : events) EXPECT_TRUE(e.Outcome.empty() || &e == &Last());

  // The backup: nine files, the manifest written last; the report says the
  // job's login had no password.
  EXPECT_EQ(dev.files.Content(kDir + "/tls-standard.conf"), "# tls-standard.conf\n");
  // The manifest records the profile from before the switch.
  EXPECT_THAT(*dev.files.Content(kDir + "/manifest.json"), HasSubstr("\"profile\": \"standard\""));
  EXPECT_THAT(*dev.files.Content(kDir + "/report.txt"), HasSubstr("  Root password          empty\n"));
  EXPECT_THAT(*dev.files.Content(kDir + "/report.txt"), HasSubstr("Controller 10.213.4.11\n"));
  EXPECT_LT(Index("write " + kDir + "/tls-strong.conf"), Index("write " + kDir + "/manifest.json"));
  // The lock: held through the last event, refreshed before the switch, gone after.
  EXPECT_TRUE(lockAtEnd);
  EXPECT_FALSE(dev.files.Exists(kLockPath));
  // The lock is created before the first whole-file read, so the backup is read while the lock is
  // held.
  EXPECT_LT(Index("create /etc/lighttpd/kelva/lock"), Index("readwhole"));
  // A write to the lock file, its refresh, comes before the switch command.
  EXPECT_LT(Index("write /etc/lighttpd/kelva/lock"), Index("run /etc/config-tools/config_https_tls"));
  EXPECT_EQ(*dev.files.ReadLink(kTLSLink), "tls-strong.conf");
  // Waits: 10 s before anything, 30 s after the switch.
  EXPECT_LT(Index("wait 10"), Index("status"));
  // The check's 30-second web wait follows the read-back, so the scan after the switch runs only
  // once the web server has answered.
  EXPECT_LT(Index("run /etc/config-tools/get_https_tls_config"), Index("wait 30"));
}

// Switches from Strong to Standard with an ECDSA key. The RSA requirement applies only when the
// target is Strong, and the check needs only TLS 1.2. The success text therefore has no sentence
// about refused protocols.
TEST_F(ProfileTest, SwitchingBackToStandardNeedsOnlyTLS12) {
  dev.status.TLSProfile = "strong";
  dev.status.Certificate->KeyType = "ECDSA";  // only Strong needs RSA
  // Relinks tls.conf and sets the fake scan to Strong, so the link check under the lock matches
  // the status's profile.
  dev.files.Remove(kTLSLink);
  dev.files.AddSymlink(kTLSLink, "tls-strong.conf");
  reach.serving = "strong";
  ASSERT_EQ(Change({.Action = "tls-standard"}), "success");
  EXPECT_EQ(Last().OutcomeMessage,
            "The TLS profile is now Standard. The backup is on the controller in " + kDir + ".");
}

// Each case fails in preflight before takeLock. The last event is a preflight error with outcome
// "unchanged", and neither the lock nor the switch command ran.
TEST_F(ProfileTest, RefusalsBeforeTheLock) {
  struct Case {
    const char* name;
    std::function<void(Controller&)> set;
    std::string text;
    std::string detail;
  };
  const Case cases[] = {
      {"unknown action", [](Controller&) {}, "Unknown change tls-x. Nothing on the controller was changed.", ""},
      {"web UI not answering",
       [](Controller& t) { t.reach.waits = {base::Error("dial tcp 10.213.4.11:443: connection refused")}; },
       "This PC cannot reach the controller's web UI right now, so the change could not be checked afterwards. "
       "Check the network or VPN. Nothing was changed.",
       "dial tcp 10.213.4.11:443: connection refused"},
      {"ECDSA certificate", [](Controller& t) { t.dev.status.Certificate->KeyType = "ECDSA"; },
       "Strong works only with an RSA certificate; this one uses ECDSA. Nothing was changed.", ""},
      {"modified layout", [](Controller& t) { t.dev.status.Layout = "modified"; },
       "The web server files are not the WAGO originals the updater knows for this firmware. Nothing was changed.",
       ""},
      {"already strong", [](Controller& t) { t.dev.status.TLSProfile = "strong"; },
       "The controller already uses this profile. Nothing was changed.", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases share this fixture, so every field a case may change is reset before the case runs.
    Controller& t = *this;
    t.events.clear();
    t.dev.calls.clear();
    t.reach.waits.clear();
    t.dev.status.Certificate->KeyType = "RSA";
    t.dev.status.Layout = "unmodified";
    t.dev.status.TLSProfile = "standard";
    c.set(t);
    // Only the unknown-action case sends an action that targetProfile rejects.
    EXPECT_EQ(Change({.Action = std::string(c.name) == "unknown action" ? "tls-x" : "tls-strong"}), "unchanged");
    EXPECT_EQ(Last(), (model::Event{.Step = "preflight", .State = "error", .Message = c.text, .Detail = c.detail,
                                    .Outcome = "unchanged", .OutcomeMessage = c.text}));
    EXPECT_FALSE(Ran("create /etc/lighttpd/kelva/lock")) << "a lock was taken";
    EXPECT_FALSE(Ran("run /etc/config-tools/config_https_tls"));
  }
}

// A lock file modified 30 s before the device clock makes takeLock refuse. The file's content must
// stay exactly as it was.
TEST_F(ProfileTest, AnotherChangesLockIsLeftAlone) {
  dev.files.AddDir(kJobDir, 0700);
  dev.files.AddFile(kLockPath, "taken 2024-05-01T10:10:00Z by KELVA Updater\n", 0600);
  dev.SetModTime(kLockPath, dev.clock - seconds(30));
  ASSERT_EQ(Change(), "unchanged");
  EXPECT_EQ(Last().OutcomeMessage, "Another change is running on this controller. Nothing was changed.");
  EXPECT_EQ(Last().Step, "preflight");
  EXPECT_EQ(dev.files.Content(kLockPath), "taken 2024-05-01T10:10:00Z by KELVA Updater\n");
}

// Each case fails after takeLock but before the switch. The outcome is still "unchanged", the lock
// exists at the final event, and it is gone afterwards.
TEST_F(ProfileTest, FailuresAfterTheLockReleaseIt) {
  struct Case {
    const char* name;
    std::function<void(Controller&)> set;
    std::function<base::Expected<std::string>(const FileMap&)> copy;
    std::string step, text, backup;
  };
  const Case cases[] = {
      {"profile moved under the lock",
       [](Controller& t) {
         // Hooks the fake's operations. On the lock's create, it relinks tls.conf to Strong, so
         // the link read under the lock no longer matches the status read before it. Returning an
         // empty error lets every operation go ahead.
         t.dev.FailWith = [&t](const std::string& op, const std::string&) {
           if (op == "create") {  // another PC's change ends just before ours gets the lock
             t.dev.files.Remove(kTLSLink);
             t.dev.files.AddSymlink(kTLSLink, "tls-strong.conf");
           }
           return base::Error();
         };
       },
       nullptr, "preflight",
       "The TLS profile changed on the controller while this change was being prepared. Nothing was changed.", ""},
      {"a file to back up is missing", [](Controller& t) { t.dev.files.Remove("/etc/lighttpd/mode_off.conf"); },
       nullptr, "backup", "Could not read the settings to back up. Nothing was changed.", ""},
      {"the backup cannot be written",
       [](Controller& t) {
         // Fails only the write of report.txt; every other write succeeds.
         t.dev.FailWith = [](const std::string& op, const std::string& path) {
           return op == "write" && path.ends_with("report.txt") ? base::Error("no space left on device")
                                                                 : base::Error();
         };
       },
       nullptr, "backup", "Could not save the backup on the controller. Nothing was changed.", ""},
      {"the copy on this PC fails", [](Controller&) {},
       [](const FileMap&) -> base::Expected<std::string> { return base::Error("disk full"); }, "backup",
       "Could not save the copy on this PC. Nothing was changed.", kDir},
  };
  // Each case builds its own Controller, since FailWith hooks and removed files would otherwise
  // carry over to later cases.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Controller t;
    c.set(t);
    EXPECT_EQ(t.Change({.SaveCopy = c.copy}), "unchanged");
    EXPECT_EQ(t.Last().Step, c.step);
    EXPECT_EQ(t.Last().State, "error");
    EXPECT_EQ(t.Last().OutcomeMessage, c.text);
    // Only the copy failure names the backup folder, because only there had the controller backup
    // already been written.
    EXPECT_EQ(t.Last().Backup, c.backup);
    // Every failure after the lock carries the underlying error as its detail.
    EXPECT_FALSE(t.Last().Detail.empty());
    EXPECT_TRUE(t.lockAtEnd);
    EXPECT_FALSE(t.dev.files.Exists(kLockPath));
    EXPECT_FALSE(t.Ran("run /etc/config-tools/config_https_tls"));
  }
}

// The SaveCopy callback receives all nine backup files. The path it returns appears in the backup
// step's message but not in its Backup field.
TEST_F(ProfileTest, ACopyOnThisPCIsNamedInTheBackupStep) {
  FileMap got;
  ASSERT_EQ(Change({.SaveCopy = [&](const FileMap& files) -> base::Expected<std::string> {
                   got = files;
                   return std::string("/home/eng/KELVA-backup.zip");
                 }}),
            "success");
  EXPECT_EQ(got.size(), 9u);
  EXPECT_EQ(events[3].Message, kDir + " \xC2\xB7 copy: /home/eng/KELVA-backup.zip");
  EXPECT_EQ(events[3].Backup, kDir);
}

TEST_F(ProfileTest, TheReadBackDecides) {
  // The tool did nothing: nothing to undo.
  tool = Tool::kNothing;
  // Ends in the apply step with the backup folder named, since the backup was written before the
  // tool ran.
  ASSERT_EQ(Change(), "unchanged");
  EXPECT_EQ(Last().Step, "apply");
  EXPECT_EQ(Last().OutcomeMessage, "The controller did not switch profile. Nothing was changed.");
  EXPECT_EQ(Last().Backup, kDir);
  // No switch to Standard ran, so no restore was tried.
  EXPECT_FALSE(Ran("run /etc/config-tools/config_https_tls cipher-list=standard"));
  EXPECT_FALSE(dev.files.Exists(kLockPath));

  // An empty read-back: switched back.
  Controller t;
  t.readBack = "\n";
  ASSERT_EQ(t.Change(), "restore_failed");  // the read-back stays empty after switching back too
  // The reason quotes the empty read-back.
  EXPECT_THAT(t.Last().Detail, HasSubstr("The profile reads \"\" after the switch."));
  EXPECT_TRUE(t.Ran("run /etc/config-tools/config_https_tls cipher-list=standard"));
}

// The tool times out but still switches. The 30-second web wait must fall between the switch
// command and the read-back.
TEST_F(ProfileTest, ASwitchThatTimedOutIsReadBackAfterTheWebServerCameBack) {
  tool = Tool::kTimesOutButSwitches;
  ASSERT_EQ(Change(), "success");
  size_t sw = Index("run /etc/config-tools/config_https_tls"), rb = Index("run " + std::string(kReadBackCommand));
  // Searches for "wait 30" only after the switch call, so the preflight's 10-second wait cannot
  // match.
  auto wait = std::find(dev.calls.begin() + long(sw), dev.calls.end(), "wait 30") - dev.calls.begin();
  EXPECT_LT(size_t(wait), rb);
}

// Every case ends in the restore step with the same Message and OutcomeMessage. The tls.conf link
// shows which profile is live, and the lock is released after the final event.
TEST_F(ProfileTest, AFailedCheckSwitchesBack) {
  struct Case {
    const char* name;
    Tool tool;
    bool failCheck;
    std::deque<base::Error> waits;
    std::string outcome, detail;
  };
  // Expected text when the switch back fails. It tells the user to select Standard by hand and
  // names the backup folder.
  const std::string strongLeft =
      "The change did not pass the check and switching back did not complete. In WBM, open Security \xE2\x86\x92 "
      "TLS and select Standard. The backup is in " + kDir + ".";
  // In "restart did nothing", the link changes but the fake keeps serving Standard, so TLS 1.0 and
  // 1.1 stay accepted. In "web UI gone", the preflight wait succeeds and the check's wait returns
  // the 503 error. In "switching back fails", the detail is the reason, then the switch-back
  // output, then the command's error.
  const Case cases[] = {
      {"restart did nothing", Tool::kNoRestart, false, {}, "restored",
       "TLS 1.0 or 1.1 is still accepted after the switch."},
      {"forced", Tool::kWorks, true, {}, "restored", "Check forced to fail for testing."},
      {"web UI gone", Tool::kWorks, false, {base::Error(), base::Error("/wbm/ answered 503")}, "restored",
       "The web UI did not answer after the switch: /wbm/ answered 503"},
      {"switching back fails", Tool::kFailsBack, true, {}, "restore_failed",
       "Check forced to fail for testing. Switching back: config_https_tls: simulated failure Process exited with "
       "status 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Controller t;
    t.tool = c.tool;
    t.reach.waits = c.waits;
    EXPECT_EQ(t.Change({.FailCheck = c.failCheck}), c.outcome);
    const model::Event& e = t.Last();
    EXPECT_EQ(e.Step, "restore");
    EXPECT_EQ(e.State, c.outcome == "restored" ? "ok" : "error");
    EXPECT_EQ(e.Detail, c.detail);
    EXPECT_EQ(e.Backup, kDir);
    EXPECT_EQ(e.OutcomeMessage, c.outcome == "restored"
                                    ? "The change did not pass the check, so the controller was switched back to "
                                      "Standard."
                                    : strongLeft);
    EXPECT_EQ(e.Message, e.OutcomeMessage);
    // Restored cases end on the Standard link, while a failed switch back leaves the Strong link
    // in place.
    EXPECT_EQ(*t.dev.files.ReadLink(kTLSLink), c.outcome == "restored" ? "tls-standard.conf" : "tls-strong.conf");
    EXPECT_TRUE(t.lockAtEnd);
    EXPECT_FALSE(t.dev.files.Exists(kLockPath));
  }
}

}  // namespace
}  // namespace kelva::configure
