// The TLS profile change and the diagnostics report through the real program:
// the browser shell in the simulated PC (and a second one in the second PC)
// against the "config" plant, whose configuration tool really relinks
// tls.conf and restarts lighttpd. nmap, from the PC, is the independent
// judge of what the web server accepts afterwards.
#include <archive.h>
#include <archive_entry.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "app/web/testing/shell_driver.h"
#include "internal/base/format.h"
#include "sim/testing/plant.h"

namespace kelva::app {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::ShellDriver;
using Json = model::Json;
using std::chrono::seconds;

// The message a change gets when the controller's lock is already held.
const std::string kBusy = "Another change is running on this controller. Nothing was changed.";

// Runs a command on the controller, which must exit 0, and returns its output with the surrounding
// whitespace trimmed.
std::string Sh(const std::string& controller, const std::string& cmd) {
  plant::Ran r = plant::Exec(controller, cmd);
  EXPECT_EQ(r.code, 0) << controller << ": " << cmd << ": " << r.out;
  return std::string(base::TrimSpace(r.out));
}

// The TLS versions nmap sees on port 443, from this PC.
std::vector<std::string> NmapVersions(const std::string& host) {
  // Errors are merged into the same stream. They are read but never match the pattern, and a
  // failed popen gives an empty list.
  std::vector<std::string> out;
  FILE* p = ::popen(("nmap -n -Pn --script ssl-enum-ciphers -p 443 " + host + " 2>&1").c_str(), "r");
  char line[1024];
  // Matches nmap's "|   TLSv1.2:" lines and captures the version, in the order nmap prints them.
  std::regex version(R"(^\|\s+(TLSv1\.[0-3]):)");
  while (p != nullptr && std::fgets(line, sizeof line, p) != nullptr) {
    std::cmatch m;
    if (std::regex_search(line, m, version)) out.push_back(m[1]);
  }
  if (p != nullptr) ::pclose(p);
  return out;
}

// The entry names of a zip file, in archive order.
std::vector<std::string> ZipNames(const std::string& path) {
  std::vector<std::string> names;
  // Only the zip format is enabled. An archive that fails to open gives an empty list.
  struct archive* a = archive_read_new();
  archive_read_support_format_zip(a);
  if (archive_read_open_filename(a, path.c_str(), 4096) == ARCHIVE_OK) {
    struct archive_entry* e;
    while (archive_read_next_header(a, &e) == ARCHIVE_OK) names.push_back(archive_entry_pathname(e));
  }
  archive_read_free(a);
  return names;
}

// A missing file reads as an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every test starts with "std" on Standard and unlocked. TearDown clears the faults first, so the
// resets below run the real configuration tool, then resets both controllers a test may have
// switched.
class ProfilePlant : public ::testing::Test {
 protected:
  void SetUp() override { Reset("std"); }
  void TearDown() override {
    ClearFaults();
    Reset("std");
    Reset("skewed");
  }

  // Back to Standard and unlocked.
  static void Reset(const std::string& controller) {
    // Removes any lock. The tool runs only when tls.conf does not already link to
    // tls-standard.conf, which avoids a web server restart when nothing changed. The exit status
    // is not checked.
    plant::Exec(controller,
                "rm -f /etc/lighttpd/kelva/lock; [ \"$(readlink /etc/lighttpd/tls.conf)\" = tls-standard.conf ] "
                "|| /etc/config-tools/config_https_tls cipher-list=standard restart-webserver=YES");
  }
  // A fault on a command of the controller, taken away again at the end.
  void Fault(const std::string& controller, const std::string& command, const std::string& how) {
    // Each fault is recorded so ClearFaults can send "clear" for that same controller and command.
    ASSERT_EQ(plant::Fault(controller, "command " + command + " " + how).code, 0);
    faults_.push_back({controller, command});
  }
  void ClearFaults() {
    for (const auto& [controller, command] : faults_) plant::Fault(controller, "command " + command + " clear");
    faults_.clear();
  }
  // Pairs of controller and command with a fault still set.
  std::vector<std::pair<std::string, std::string>> faults_;

  // A shell, signed in to the controller.
  std::unique_ptr<ShellDriver> Shell(const std::string& controller, ShellDriver::Options options = {}) {
    // Returns null if the shell does not start. A failed sign-in only records a failure, and the
    // shell is still returned.
    auto s = ShellDriver::Start(KELVA_UPDATER_WEB, options);
    if (!s) return nullptr;
    Json d = s->Call("SignIn", {plant::Address(controller), plant::RootPassword(controller)});
    EXPECT_EQ(d["result"]["status"], "kelva") << d.dump();
    return s;
  }

  // Starts a change and waits for its last event.
  Json Change(ShellDriver& s, const std::string& controller, const std::string& action) {
    // The mark is taken before the start, so only events of this job are looked at. Passing false
    // asks for no copy on this PC, so no save dialog holds the call.
    const size_t from = s.Mark();
    Json r = s.Call("StartProfileChange", {plant::Address(controller), action, false});
    // An empty result means the job was started.
    EXPECT_EQ(r["result"], "") << r.dump();
    return Outcome(s, from);
  }
  // The last event of the job whose events start at `from`.
  static Json Outcome(ShellDriver& s, size_t from = 0) {
    // Waits up to 180 s for a progress event at or after from that carries an outcome. The result
    // is null if none comes.
    Json last =
        s.WaitEvent("config:progress", [](const Json& e) { return e.contains("outcome"); }, seconds(180), from);
    EXPECT_FALSE(last.is_null()) << "no outcome";
    return last;
  }
  static std::string Profile(const std::string& controller) {
    // The target of the tls.conf link names the active profile.
    return Sh(controller, "readlink /etc/lighttpd/tls.conf");
  }
};

TEST_F(ProfilePlant, StrongAndBackWithABackupHereAndThere) {
  auto shell = Shell("std");
  ASSERT_TRUE(shell);
  const std::string host = plant::Address("std");
  const std::string zip = shell->configDir() + "/copy/KELVA-backup.zip";
  std::filesystem::create_directories(shell->configDir() + "/copy");
  EXPECT_THAT(NmapVersions(host), ElementsAre("TLSv1.0", "TLSv1.1", "TLSv1.2", "TLSv1.3"));

  Json started;
  // With true the call waits for the save dialog to be answered, so it runs on its own thread
  // while this one answers the dialog.
  std::thread start([&] { started = shell->Call("StartProfileChange", {host, "tls-strong", true}); });
  Json dialog = shell->WaitEvent("shell:save", [](const Json&) { return true; }, seconds(10));
  ASSERT_FALSE(dialog.is_null());
  EXPECT_EQ(dialog["title"], "Save a copy of the backup on this PC");
  // The dots of the host are escaped for the regex, followed by an 8-digit date and a 4-digit
  // time.
  EXPECT_THAT(dialog["defaultFilename"].get<std::string>(),
              ::testing::MatchesRegex("KELVA-backup-" + std::regex_replace(host, std::regex("\\."), "\\.") +
                                      "-[0-9]{8}-[0-9]{4}\\.zip"));
  shell->Answer(dialog["id"].get<int64_t>(), zip);
  start.join();
  EXPECT_EQ(started["result"], "") << started.dump();
  Json last = Outcome(*shell);
  ASSERT_EQ(last["outcome"], "success") << last.dump();
  const std::string dir = last["backup"];
  EXPECT_EQ(last["outcomeMessage"], "The TLS profile is now Strong. TLS 1.0 and 1.1 are refused. The backup is on "
                                    "the controller in " + dir + ".");
  EXPECT_THAT(dir, ::testing::MatchesRegex("/etc/lighttpd/kelva/backup/[0-9]{14}"));

  // What the web server now accepts, by another judge.
  EXPECT_THAT(NmapVersions(host), ElementsAre("TLSv1.2"));
  EXPECT_EQ(Profile("std"), "tls-strong.conf");

  // The backup on the controller: the nine files, 0600, in a 0700 folder,
  // and no lock left.
  EXPECT_EQ(Sh("std", "cd " + dir + " && stat -c '%n %a' * | sort"),
            "lighttpd.conf 600\nmanifest.json 600\nmode_http+https.conf 600\nmode_http.conf 600\n"
            "mode_https.conf 600\nmode_off.conf 600\nreport.txt 600\ntls-standard.conf 600\ntls-strong.conf 600");
  EXPECT_EQ(Sh("std", "stat -c %a " + dir + " /etc/lighttpd/kelva"), "700\n700");
  // test -e exits 1 when the file is absent, so this shows the lock is gone.
  EXPECT_EQ(plant::Exec("std", "test -e /etc/lighttpd/kelva/lock").code, 1);
  const std::string manifest = Sh("std", "cat " + dir + "/manifest.json");
  // The manifest records the state before the change: profile standard and both links as they
  // were.
  EXPECT_THAT(manifest, ::testing::MatchesRegex(
                            "\\{\n  \"created\": \"[0-9-]{10}T[0-9:]{8}Z\",\n  \"updater\": \"14.33\",\n"
                            "  \"action\": \"tls-strong\",\n  \"profile\": \"standard\",\n"
                            "  \"tlsLink\": \"tls-standard.conf\",\n  \"modeLink\": \"mode_http\\+https.conf\"\n\\}"));
  // The saved lighttpd.conf must be identical to the live one.
  EXPECT_EQ(Sh("std", "sha256sum < " + dir + "/lighttpd.conf"), Sh("std", "sha256sum < /etc/lighttpd/lighttpd.conf"));
  const std::string report = Sh("std", "cat " + dir + "/report.txt");
  EXPECT_THAT(report, HasSubstr("\n  TLS profile            standard\n"));
  EXPECT_THAT(report, HasSubstr("\n  Root password          set\n"));
  EXPECT_THAT(report, HasSubstr("\nCONTROL RUNTIME\n  Not read.\n"));

  // The copy on this PC, in name order, and nothing else beside it.
  EXPECT_THAT(ZipNames(zip), ElementsAre("lighttpd.conf", "manifest.json", "mode_http+https.conf", "mode_http.conf",
                                         "mode_https.conf", "mode_off.conf", "report.txt", "tls-standard.conf",
                                         "tls-strong.conf"));
  // The zip must be the only entry in the copy folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(shell->configDir() + "/copy"), {}), 1);

  // And back to Standard: only TLS 1.2 is required afterwards.
  Json back = Change(*shell, "std", "tls-standard");
  EXPECT_EQ(back["outcome"], "success") << back.dump();
  EXPECT_THAT(NmapVersions(host), ElementsAre("TLSv1.0", "TLSv1.1", "TLSv1.2", "TLSv1.3"));
}

TEST_F(ProfilePlant, ACancelledSaveDialogStartsNothing) {
  auto shell = Shell("std");
  ASSERT_TRUE(shell);
  const std::string before = Sh("std", "ls /etc/lighttpd/kelva/backup 2>/dev/null | wc -l");
  Json started;
  std::thread start([&] { started = shell->Call("StartProfileChange", {plant::Address("std"), "tls-strong", true}); });
  Json dialog = shell->WaitEvent("shell:save", [](const Json&) { return true; }, seconds(10));
  ASSERT_FALSE(dialog.is_null());
  // An empty path is how a cancelled dialog is answered.
  shell->Answer(dialog["id"].get<int64_t>(), "");
  start.join();
  EXPECT_EQ(started["result"], "No change was made: no place was picked for the copy on this PC.");
  // Cancelling must stop the change before any progress event, backup or profile switch.
  EXPECT_TRUE(shell->Events("config:progress").empty());
  EXPECT_EQ(Sh("std", "ls /etc/lighttpd/kelva/backup 2>/dev/null | wc -l"), before);
  EXPECT_EQ(Profile("std"), "tls-standard.conf");
}

TEST_F(ProfilePlant, ASecondPCIsRefusedWhileTheFirstOneSwitches) {
  auto pc1 = Shell("std");
  auto pc2 = Shell("std", {.secondPC = true});
  ASSERT_TRUE(pc1 && pc2);
  // PC 1's switch is held on the controller, with the lock taken.
  Fault("std", "/etc/config-tools/config_https_tls", "hang 15 'cipher-list=strong'");
  Json r = pc1->Call("StartProfileChange", {plant::Address("std"), "tls-strong", false});
  ASSERT_EQ(r["result"], "");
  Json applying = pc1->WaitEvent(
      "config:progress", [](const Json& e) { return e["step"] == "apply" && e["state"] == "running"; }, seconds(60));
  ASSERT_FALSE(applying.is_null());

  // The lock is a root file with mode 600, inside a root folder with mode 700.
  EXPECT_EQ(Sh("std", "stat -c '%a %U' /etc/lighttpd/kelva /etc/lighttpd/kelva/lock"), "700 root\n600 root");
  EXPECT_THAT(Sh("std", "cat /etc/lighttpd/kelva/lock"),
              ::testing::MatchesRegex("taken [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z by KELVA Updater"));

  // The second PC is refused at preflight and changes nothing.
  Json second = Change(*pc2, "std", "tls-strong");
  EXPECT_EQ(second["outcome"], "unchanged");
  EXPECT_EQ(second["step"], "preflight");
  EXPECT_EQ(second["outcomeMessage"], kBusy);

  // The refusal must not disturb PC 1's change, which must still succeed and give its lock back.
  Json first = Outcome(*pc1);
  EXPECT_EQ(first["outcome"], "success") << first.dump();
  EXPECT_EQ(plant::Exec("std", "test -e /etc/lighttpd/kelva/lock").code, 1);
  // Two PCs really signed in: this one and another address.
  const std::string from = Sh("std", "sed -n 's/.*Accepted .* from \\([0-9.]*\\) port.*/\\1/p' /var/log/sshd.log | sort -u");
  EXPECT_THAT(from, HasSubstr(plant::PCAddress()));
  EXPECT_EQ(std::count(from.begin(), from.end(), '\n'), 1) << from;
}

TEST_F(ProfilePlant, TheLocksAgeIsTheControllersOwn) {
  // "skewed" runs an hour behind this PC. A lock 300 s old there is young.
  auto shell = Shell("skewed");
  ASSERT_TRUE(shell);
  // Writes a lock and sets its file time to the controller's own now minus age. The text inside is
  // the same in both cases, so only the file time differs between them.
  auto plantLock = [](int age) {
    Sh("skewed", "mkdir -p /etc/lighttpd/kelva && echo 'taken 2000-01-01T00:00:00Z by KELVA Updater' "
                 ">/etc/lighttpd/kelva/lock && touch -d @$(( $(date +%s) - " + std::to_string(age) +
                     " )) /etc/lighttpd/kelva/lock");
  };
  plantLock(300);
  Json young = Change(*shell, "skewed", "tls-strong");
  // At 300 s the lock counts as held, and the change leaves the lock and the profile as they were.
  EXPECT_EQ(young["outcome"], "unchanged");
  EXPECT_EQ(young["outcomeMessage"], kBusy);
  EXPECT_EQ(Sh("skewed", "cat /etc/lighttpd/kelva/lock"), "taken 2000-01-01T00:00:00Z by KELVA Updater");
  EXPECT_EQ(Profile("skewed"), "tls-standard.conf");

  // At 660 s the lock counts as stale. The change goes ahead and removes the lock.
  plantLock(660);
  auto again = Shell("skewed");
  Json stale = Change(*again, "skewed", "tls-strong");
  EXPECT_EQ(stale["outcome"], "success") << stale.dump();
  EXPECT_EQ(plant::Exec("skewed", "test -e /etc/lighttpd/kelva/lock").code, 1);
  EXPECT_EQ(Profile("skewed"), "tls-strong.conf");
}

TEST_F(ProfilePlant, AFailedCheckIsSwitchedBack) {
  struct Case {
    const char* name;
    // An empty command means the case sets no fault.
    const char* command;  // faulted on std, or ""
    const char* fault;
    bool failCheck;
    std::string outcome, detail;
    const char* profileAfter;
  };
  // The first case forces the check to fail. The second also makes the switch back fail, which
  // leaves Strong in place. The third uses a restart that changes nothing, so the check sees TLS
  // 1.0 or 1.1 still accepted and switches back.
  const Case cases[] = {
      {"forced by the test switch", "", "", true, "restored", "Check forced to fail for testing.", "tls-standard.conf"},
      {"switching back fails", "/etc/config-tools/config_https_tls", "fail 'cipher-list=standard'", true,
       "restore_failed",
       "Check forced to fail for testing. Switching back: /etc/config-tools/config_https_tls: simulated failure "
       "Process exited with status 1",
       "tls-strong.conf"},
      {"a restart that does nothing", "/etc/init.d/lighttpd", "noop restart", false, "restored",
       "TLS 1.0 or 1.1 is still accepted after the switch.", "tls-standard.conf"},
  };
  // Each case starts from cleared faults and Standard, with a fresh shell carrying that case's
  // environment.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClearFaults();
    Reset("std");
    if (*c.command) Fault("std", c.command, c.fault);
    ShellDriver::Options o;
    if (c.failCheck) o.env = {"KELVA_UPDATER_FAIL_CHECK=1"};
    auto shell = Shell("std", o);
    ASSERT_TRUE(shell);
    Json last = Change(*shell, "std", "tls-strong");
    EXPECT_EQ(last["outcome"], c.outcome) << last.dump();
    EXPECT_EQ(last["step"], "restore");
    EXPECT_EQ(last["detail"], c.detail);
    const std::string dir = last.value("backup", "");
    // The message depends on the outcome: only a switch back that failed names the backup folder,
    // taken from the event.
    EXPECT_EQ(last["outcomeMessage"],
              c.outcome == "restored"
                  ? "The change did not pass the check, so the controller was switched back to Standard."
                  : "The change did not pass the check and switching back did not complete. In WBM, open Security "
                    "\xE2\x86\x92 TLS and select Standard. The backup is in " + dir + ".");
    EXPECT_EQ(Profile("std"), c.profileAfter);
    // No case may leave the lock behind.
    EXPECT_EQ(plant::Exec("std", "test -e /etc/lighttpd/kelva/lock").code, 1);
  }
}

TEST_F(ProfilePlant, TheDiagnosticsReportOnTheClipboardAndInAFile) {
  auto shell = Shell("std");
  ASSERT_TRUE(shell);
  const std::string host = plant::Address("std");
  Json settings = shell->Call("GetConfigStatus", {host})["result"];
  Json tls = shell->Call("CheckTLS", {host})["result"];
  ASSERT_EQ(settings.value("error", ""), "");
  // The report arrives as a shell:clipboard event rather than in the call's result.
  Json copied = shell->Call("CopyConfigReport", {settings, tls, nullptr});
  EXPECT_TRUE(copied.contains("result")) << copied.dump();
  Json clip = shell->WaitEvent("shell:clipboard", [](const Json&) { return true; }, seconds(10));
  ASSERT_FALSE(clip.is_null());
  const std::string text = clip["text"];

  // The sections in order, no line ending in a blank.
  size_t at = 0;
  // Each heading must be found at or after the previous one, so the sections must come in this
  // order.
  for (const std::string& header :
       {"KELVA controller diagnostics report\nController " + host + " (std)\n", std::string("\nFINDINGS\n  Security\n"),
        std::string("\nSEEN FROM THIS PC (port 443)\n  TLS 1.0                accepted  TLS_"),
        std::string("\nCONTROLLER SETTINGS\n  Model                  750-8212\n"),
        std::string("\nCONTROL RUNTIME\n  Not read.\n"), std::string("\nDATABASES\n  Not read.\n"),
        std::string("\nCERTIFICATE (read on the controller)\n")}) {
    size_t next = text.find(header, at);
    EXPECT_NE(next, std::string::npos) << header;
    if (next != std::string::npos) at = next;
  }
  // No line may end in a blank.
  EXPECT_EQ(text.find(" \n"), std::string::npos);
  EXPECT_THAT(text, HasSubstr("\n  [HIGH]   WAGO factory certificate\n"));
  EXPECT_THAT(text, HasSubstr("\n  WAGO factory           yes\n"));

  // Saved: the dialog's suggestion, then the file where the user put it.
  const std::string path = shell->configDir() + "/diagnostics.txt";
  Json saved;
  // SaveConfigReport waits on its save dialog, so it runs on its own thread. Its result is the
  // path the dialog was answered with.
  std::thread save([&] { saved = shell->Call("SaveConfigReport", {settings, tls, nullptr}); });
  Json dialog = shell->WaitEvent("shell:save", [](const Json&) { return true; }, seconds(10));
  ASSERT_FALSE(dialog.is_null());
  EXPECT_EQ(dialog["title"], "Save diagnostics report");
  shell->Answer(dialog["id"].get<int64_t>(), path);
  save.join();
  EXPECT_EQ(saved["result"], path) << saved.dump();
  const std::string file = ReadFile(path);
  EXPECT_TRUE(file.starts_with("KELVA controller diagnostics report\nController " + host + " (std)\n"));
  EXPECT_THAT(file, HasSubstr("\nCERTIFICATE (read on the controller)\n"));
}

}  // namespace
}  // namespace kelva::app
