/*
 * Drives Run against a FakeController that holds a seeded /var/www/KELVA tree, with a fake clock
 * that fixes the backup name and a temporary folder as TempDir. Each test builds a Harness,
 * optionally bends the fake (stalling or failing commands, failing writes, hooks around unpacks),
 * calls Update, and compares the event sequence, the final event's outcome and detail, and the
 * controller's files afterwards. For every run, Update also checks that the local backup folder
 * ends empty and that exactly one final event closes the run. The path rules and the upload's
 * percent counter are tested directly as well.
 */
#include "internal/engine/engine.h"

#include <dirent.h>
#include <stdlib.h>

#include <filesystem>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/engine/testing/fake_controller.h"
#include "internal/engine/remote_steps.h"
#include "internal/engine/paths.h"
#include "internal/engine/testing/testpkg.h"
#include "internal/engine/upload.h"

namespace kelva::engine {
namespace {

using testing::FakeController;
using testing::MakePackage;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The name backupName gives for the harness clock's instant, as asserted at the end of the file,
// so the backup a run stores is found under this path.
constexpr char kBackup[] = "/var/www/KELVA-backup-20261215081530.tar.gz";
// Matches the backup pattern with an earlier stamp, so a successful run prunes it while a failed
// run leaves it.
constexpr char kOldBackup[] = "/var/www/KELVA-backup-20240101000000.tar.gz";

// A compact view of an event for sequence comparisons.
std::string Brief(const model::Event& e) {
  // Percent is -1 on events without progress; the " => outcome" tail appears only on the final
  // event, so a whole sequence mismatch reads as plain strings.
  return e.Step + " " + e.State + " " + e.Message + " " + std::to_string(e.Percent) +
         (e.Outcome.empty() ? "" : " => " + e.Outcome);
}

// The state of one test: a controller, a package, a clock and a temporary
// folder for the local backup.
class Harness {
 public:
  // The seeded tree holds what the engine must handle: a version in config.php, a file only the
  // controller has, modes 0600 and 0, three database files, and a link pointing outside the tree;
  // the package brings 14.33 with two changed files and one new one.
  Harness() {
    char tmpl[] = "/tmp/engine-test-XXXXXX";
    // mkdtemp fills in the X's in place; this folder becomes the run's TempDir and must be empty
    // after each run.
    temp_ = mkdtemp(tmpl);
    ctl.Dir("/var/www/KELVA");
    ctl.File("/var/www/KELVA/config.php", "<?php\ndefine('KELVA_UI_VERSION', '14.32');\n");
    ctl.File("/var/www/KELVA/index.php", "old index");
    ctl.File("/var/www/KELVA/old-only.php", "kept", 0600);
    ctl.File("/var/www/KELVA/zero.php", "no bits", 0);
    ctl.File("/var/www/KELVA/assets/app.js", "old js");
    ctl.File("/var/www/KELVA/test.db", "TEST DATABASE");
    ctl.File("/var/www/KELVA/log.db", "LOG DATABASE");
    ctl.File("/var/www/KELVA/log.db-journal", "JOURNAL");
    ctl.Symlink("/var/www/KELVA/secret.php", "/etc/shadow");
    ctl.File("/etc/shadow", "root:secret");
    ctl.File(kOldBackup, "older backup");
    // Only four digits follow the prefix, so isBackupPath rejects it and pruning must leave it
    // alone.
    ctl.File("/var/www/KELVA-backup-2024.tar.gz", "not a backup name");
    pkg = MakePackage("14.33", {{"index.php", "new index"}, {"assets/app.js", "new js"}, {"new-only.php", "added"}});
  }
  ~Harness() { std::filesystem::remove_all(temp_); }

  // A default stop_token never requests a stop; a dialer set by a test case takes precedence over
  // the fake's own.
  std::vector<model::Event> Update(std::stop_token stop = {}) {
    std::vector<model::Event> events;
    Options o;
    o.Host = "10.0.0.2";
    o.Archive = pkg;
    o.OnProgress = [&](const model::Event& e) { events.push_back(e); };
    Environment env;
    env.Dial = dial ? dial : ctl.MakeDialer();
    env.Clock = &clock;
    env.TempDir = temp_;
    Run(stop, o, env);
    EXPECT_TRUE(std::filesystem::is_empty(temp_)) << "the local backup outlived the run";
    int finals = 0;
    // Counts the events that carry an outcome: there must be exactly one, and it must be the last.
    for (const auto& e : events) finals += !e.Outcome.empty();
    EXPECT_EQ(finals, 1);
    EXPECT_FALSE(events.empty() || events.back().Outcome.empty());
    return events;
  }

  // The database files as they are, to compare after a run.
  std::vector<std::string> Databases() {
    return {ctl.Read("/var/www/KELVA/test.db"), ctl.Read("/var/www/KELVA/log.db"),
            ctl.Read("/var/www/KELVA/log.db-journal")};
  }

  FakeController ctl;
  std::string pkg;
  // Empty unless a case wraps the fake's dialer, as the cancellation case does.
  Dialer dial;
  base::FakeClock clock{std::chrono::system_clock::from_time_t(1797322530)};  // 2026-12-15 08:15:30 UTC
  std::string temp_;
  // Triggered from a wrapped dialer; Update sees it only when it is given this source's token.
  std::stop_source stop;
};

// Each TEST_F gets a fresh Harness, so seeded state never leaks between tests.
class EngineTest : public ::testing::Test, public Harness {};

TEST_F(EngineTest, CleanUpdateReportsEveryStepAndInstallsThePackage) {
  const auto dbs = Databases();
  auto events = Update();
  std::vector<std::string> got;
  for (const auto& e : events) got.push_back(Brief(e));
  EXPECT_THAT(got, ElementsAre("connect running Connecting -1", "connect ok Connected -1",
                               "verify running Checking /var/www/KELVA -1", "verify ok KELVA found -1",
                               "backup running Saving the current software -1",
                               "backup ok Backup stored on the controller -1", "upload running Uploading 0",
                               "upload running Uploading 100", "upload ok Upload complete 100",
                               "extract running Installing files -1", "extract ok Files installed -1",
                               "verify_files running Checking files -1",
                               "verify_files ok Files match this package -1 => success"));
  // The first five events come before the backup is stored; from "backup ok" (index 5) on, every
  // event carries the backup's path.
  for (size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i].Backup, i >= 5 ? kBackup : "") << i;
  EXPECT_EQ(events.back().OutcomeMessage, "UI 14.33 is installed.");
  EXPECT_EQ(events.back().Version, "14.33");

  EXPECT_EQ(ctl.Read("/var/www/KELVA/index.php"), "new index");
  EXPECT_EQ(ctl.Read("/var/www/KELVA/assets/app.js"), "new js");
  // Unpacking only adds and overwrites, so a file the package lacks stays.
  EXPECT_EQ(ctl.Read("/var/www/KELVA/old-only.php"), "kept");
  EXPECT_EQ(Databases(), dbs);
  EXPECT_FALSE(ctl.Exists(kUploadPath));
  // Pruning removes the older backup that matches the pattern, but not the non-matching name
  // checked next.
  EXPECT_FALSE(ctl.Exists(kOldBackup));
  EXPECT_TRUE(ctl.Exists("/var/www/KELVA-backup-2024.tar.gz"));
  ASSERT_TRUE(ctl.Exists(kBackup));
  EXPECT_EQ(ctl.Get(kBackup)->perm, 0644u);

  // The backup: the tree top-down, no databases, no link, modes as stored.
  auto modes = testing::ArchiveModes(ctl.Read(kBackup));
  std::vector<std::string> names;
  for (const auto& [name, mode] : modes) names.push_back(name);
  // The three database files and the secret.php link are absent, and directories end in "/".
  EXPECT_THAT(names, ElementsAre("assets/", "assets/app.js", "config.php", "index.php",
                                 "old-only.php", "zero.php"));
  EXPECT_EQ(modes["assets/"], 0755u);
  EXPECT_EQ(modes["old-only.php"], 0600u);
  // A file whose mode is 0 is stored as 0644, while 0600 is kept as it is.
  EXPECT_EQ(modes["zero.php"], 0644u);
}

TEST_F(EngineTest, UploadReportsEachNewPercentOnceInOrder) {
  std::string big;
  uint32_t x = 1;
  // 300000 bytes from a multiply-add recurrence make a package large enough for more than four
  // progress reports.
  for (int i = 0; i < 300000; ++i) big.push_back(static_cast<char>((x = x * 1103515245 + 12345) >> 24));
  pkg = MakePackage("14.33", {{"big.bin", big}});
  std::vector<int> percents;
  for (const auto& e : Update()) {
    if (e.Step == "upload") percents.push_back(e.Percent);
  }
  ASSERT_GT(percents.size(), 4u);
  EXPECT_EQ(percents.front(), 0);
  EXPECT_EQ(percents.back(), 100);
  EXPECT_EQ(percents[percents.size() - 2], 100);  // the counter's last report, then "Upload complete"
  // The reports rise strictly up to the counter's last one, so no percent repeats; the final
  // "Upload complete" is left out because it repeats 100.
  for (size_t i = 1; i + 1 < percents.size(); ++i) EXPECT_LT(percents[i - 1], percents[i]);
}

TEST(CountingReader, ReportsWholePercentagesOnceAndNeverZero) {
  struct Case {
    const char* name;
    int64_t total;
    std::vector<size_t> reads;
    std::vector<int> want;
  };
  // Worked: total 50 with reads of 7 gives 14, 28, 42, then 50/50 = 100. Total 1000 with reads of
  // 3, 3, 4 reaches 10 = 1%; the earlier 0% is never reported, and the final read gives 100. Total
  // 10 with a read of 20 caps at 100, and the further 5 reports nothing. A total of 0 reports
  // nothing.
  const std::vector<Case> cases = {
      {"small package", 50, {7, 7, 7, 29}, {14, 28, 42, 100}},
      {"reads below one percent", 1000, {3, 3, 4, 990}, {1, 100}},
      {"overshoot capped", 10, {20, 5}, {100}},
      {"no total", 0, {5}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> got;
    // Count adds the bytes read, and the callback receives each new whole percent.
    countingReader r(c.total, [&](int p) { got.push_back(p); });
    for (size_t n : c.reads) r.Count(n);
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(EngineTest, SecondUpdateRemovesTheFirstBackup) {
  ASSERT_EQ(Update().back().Outcome, "success");
  // The second run's stamp lies 61 seconds after kBackup's, so it gets a new name and prunes the
  // first backup.
  clock.Advance(std::chrono::seconds(61));
  ASSERT_EQ(Update().back().Outcome, "success");
  EXPECT_FALSE(ctl.Exists(kBackup));
  EXPECT_TRUE(ctl.Exists("/var/www/KELVA-backup-20261215081631.tar.gz"));
}

TEST(FreeSpace, MustCoverBackupPackageAndWorkingSpace) {
  // df counts 1024-byte blocks: one block more than needed passes, one less fails.
  Harness measure;
  ASSERT_EQ(measure.Update().back().Outcome, "success");
  // Bytes needed: the size of a backup measured on an identical tree, plus the package, plus
  // 8388608 bytes of working space.
  const int64_t needed = static_cast<int64_t>(measure.ctl.Read(kBackup).size() + measure.pkg.size()) + 8388608;
  auto df = [](int64_t kb) {
    return "Filesystem 1024-blocks Used Available Capacity Mounted on\nwww 99999 1 " + std::to_string(kb) +
           " 1% /var/www\n";
  };

  Harness enough;
  // Rounded up to whole blocks: for needed = 8400000, (8400000 + 1023) / 1024 = 8204 blocks =
  // 8401920 bytes, which is enough.
  enough.ctl.DfOutput = df((needed + 1023) / 1024);
  EXPECT_EQ(enough.Update().back().Outcome, "success");

  Harness tight;
  // Rounded down after subtracting one: 8399999 / 1024 = 8203 blocks = 8399872 bytes, which is 128
  // bytes short.
  tight.ctl.DfOutput = df((needed - 1) / 1024);
  auto last = tight.Update().back();
  EXPECT_EQ(Brief(last), "backup error Not enough free space on the controller. -1 => unchanged");
  EXPECT_EQ(last.OutcomeMessage, "Nothing on the controller was changed.");
  // Both figures print as 8 MB here, even though the free space is below what is needed.
  EXPECT_EQ(last.Detail, "Need 8 MB, 8 MB free.");
  // The space check fails before the backup is stored.
  EXPECT_FALSE(tight.ctl.Exists(kBackup));
}

TEST_F(EngineTest, FreeSpaceFallsBackToPlainDfThenGivesUp) {
  // The fake rejects "df -P", so the engine must retry with plain "df -k" and still succeed.
  ctl.DfPWorks = false;
  EXPECT_EQ(Update().back().Outcome, "success");
  EXPECT_THAT(ctl.Commands, ::testing::IsSupersetOf({"df -Pk /var/www", "df -k /var/www"}));

  Harness t;
  // Empty output makes both df forms fail, and the detail is the last command's error.
  t.ctl.DfOutput = "";
  auto last = t.Update().back();
  EXPECT_EQ(Brief(last), "backup error Could not read free space on the controller. -1 => unchanged");
  EXPECT_EQ(last.Detail, "Process exited with status 1");
  EXPECT_THAT(t.ctl.Commands, ElementsAre("df -Pk /var/www", "df -k /var/www"));
  EXPECT_FALSE(t.ctl.Exists(kBackup));
}

TEST_F(EngineTest, TarWithoutGzipIsServedByThePipe) {
  // The fake's tar rejects -z, so the first unpack command fails and the gzip pipe must do the
  // work.
  ctl.TarGzip = false;
  EXPECT_EQ(Update().back().Outcome, "success");
  EXPECT_THAT(ctl.Commands, Contains("gzip -dc /tmp/kelva-update.tar.gz | tar -C /var/www/KELVA -xf -"));
}

TEST_F(EngineTest, BothUnpackCommandsFailingNameBothAndRestoreFailsToo) {
  ctl.TarGzip = false;
  ctl.GzipWorks = false;
  auto events = Update();
  // The last three events are the failed extract, "restore running" and the final restore error.
  const auto& failed = events[events.size() - 3];
  EXPECT_EQ(Brief(failed), "extract error Install failed. -1");
  // Each failed command adds two lines: the command with its error, then its output.
  EXPECT_EQ(failed.Detail,
            "tar -C /var/www/KELVA -xzf /tmp/kelva-update.tar.gz: Process exited with status 2\n"
            "tar: invalid option -- 'z'\n"
            "gzip -dc /tmp/kelva-update.tar.gz | tar -C /var/www/KELVA -xf -: Process exited with status 127\n"
            "sh: gzip: not found");
  EXPECT_EQ(Brief(events[events.size() - 2]), "restore running Putting the previous software back -1");
  const auto& last = events.back();
  EXPECT_EQ(Brief(last), "restore error Could not restore the backup. -1 => restore_failed");
  // The restore's detail extends the install's detail with the restore's own unpack of kBackup,
  // which fails too because tar and gzip are still broken.
  EXPECT_THAT(last.Detail, StartsWith(failed.Detail + "\ntar -C /var/www/KELVA -xzf " + kBackup));
  EXPECT_EQ(last.OutcomeMessage, std::string("The update failed and the previous software could not be restored. "
                                             "The backup is still at ") + kBackup + ".");
  // A failed run prunes nothing, yet it still removes the upload.
  EXPECT_TRUE(ctl.Exists(kOldBackup));
  EXPECT_FALSE(ctl.Exists(kUploadPath));
}

TEST_F(EngineTest, FailedVerificationPutsThePreviousFilesBack) {
  struct Case {
    const char* name;
    std::function<void(FakeController&)> spoil;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"a file differs", [](FakeController& c) { c.File("/var/www/KELVA/index.php", "tampered"); },
       "index.php does not match this package"},
      {"a file is missing", [](FakeController& c) { c.Erase("/var/www/KELVA/assets/app.js"); },
       "assets/app.js: /var/www/KELVA/assets/app.js: file does not exist"},
      {"a database vanished", [](FakeController& c) { c.Erase("/var/www/KELVA/log.db"); },
       "log.db is missing after install"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case works on a copy: this swap makes the hooked copy current, and the swap at the
    // loop's end puts the pristine fake back for the next case.
    FakeController fresh = ctl;
    bool first = true;
    fresh.AfterUnpack = [&](FakeController& f) {
      // std::exchange returns true only on the first unpack, so the install is spoiled but the
      // restore's unpack is not.
      if (std::exchange(first, false)) c.spoil(f);
    };
    std::swap(fresh, ctl);
    auto events = Update();
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(Brief(events[events.size() - 3]), "verify_files error Verification failed. -1");
    EXPECT_EQ(events[events.size() - 3].Detail, c.detail);
    EXPECT_EQ(Brief(events.back()), "restore ok Previous software restored -1 => restored");
    EXPECT_EQ(events.back().Detail, c.detail);
    EXPECT_EQ(events.back().OutcomeMessage, "The previous software was put back.");
    EXPECT_EQ(ctl.Read("/var/www/KELVA/index.php"), "old index");
    EXPECT_EQ(ctl.Read("/var/www/KELVA/assets/app.js"), "old js");
    EXPECT_EQ(ctl.Read("/var/www/KELVA/new-only.php"), "added");  // a restore deletes nothing
    EXPECT_TRUE(ctl.Exists(kOldBackup));                          // nothing pruned
    EXPECT_TRUE(ctl.Exists(kBackup));
    EXPECT_FALSE(ctl.Exists(kUploadPath));
    std::swap(fresh, ctl);
  }
}

TEST_F(EngineTest, VersionLeftByAnOlderConfigFailsVerification) {
  // A package that declares its version in AboutPage.php only: the config.php
  // left on the controller still names the old one.
  pkg = MakePackage("", {{"AboutPage.php", "<?php define('KELVA_UI_VERSION', '14.33'); ?>"}});
  auto events = Update();
  EXPECT_EQ(events[events.size() - 3].Detail, "installed version is \"14.32\", package is \"14.33\"");
  // A version mismatch is handled like a file mismatch: the backup is unpacked again.
  EXPECT_EQ(events.back().Outcome, "restored");
}

TEST_F(EngineTest, BackupOfAChangingFileFailsBeforeAnyChange) {
  struct Case {
    const char* name;
    std::string yields;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"shrinks", "old", "/var/www/KELVA/index.php changed while it was being backed up"},
      {"grows", "old index and more", "/var/www/KELVA/index.php grew while it was being backed up"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // ReadOverride makes reading index.php yield other bytes: a shorter read is reported as
    // changed, a longer one as grew.
    ctl.ReadOverride["/var/www/KELVA/index.php"] = c.yields;
    auto last = Update().back();
    EXPECT_EQ(Brief(last), "backup error Could not read the current software. -1 => unchanged");
    EXPECT_EQ(last.Detail, c.detail);
    // The backup fails before it is stored, so no file on the controller differs.
    EXPECT_FALSE(ctl.Exists(kBackup));
    EXPECT_EQ(ctl.Read("/var/www/KELVA/index.php"), "old index");
  }
  // A file name with a line break and a Latin-1 byte stays one line.
  const std::string odd = "/var/www/KELVA/Gr\xFC\xDF\nFiles match.php";
  ctl.File(odd, "contents");
  ctl.ReadOverride[odd] = "con";
  // The line break becomes a space in the detail, and the other bytes pass through unchanged.
  EXPECT_EQ(Update().back().Detail, "/var/www/KELVA/Gr\xFC\xDF Files match.php changed while it was being backed up");
}

TEST_F(EngineTest, LinkedDirectoryInTheTreeStopsTheInstallBeforeAnyChange) {
  // assets is replaced by a link to a directory outside the tree.
  ctl.Erase("/var/www/KELVA/assets/app.js");
  ctl.Erase("/var/www/KELVA/assets");
  ctl.Dir("/etc/outside");
  ctl.Symlink("/var/www/KELVA/assets", "/etc/outside");
  auto last = Update().back();
  EXPECT_EQ(Brief(last), "extract error Install failed. -1 => unchanged");
  EXPECT_EQ(last.Detail, "/var/www/KELVA/assets is not a directory");
  EXPECT_FALSE(ctl.Exists("/etc/outside/app.js"));
  EXPECT_EQ(ctl.Read("/var/www/KELVA/index.php"), "old index");
  // The tree is checked before unpacking, so no tar command runs at all.
  EXPECT_THAT(ctl.Commands, Not(Contains(StartsWith("tar"))));
  EXPECT_FALSE(ctl.Exists(kUploadPath));
}

// /var/www/KELVA is itself a link to /data/kelva, and the run follows it; the link other/ inside
// it is neither followed nor backed up.
TEST_F(EngineTest, LinkedRootIsFollowedForTheRootOnly) {
  FakeController linked;
  linked.Dir("/data/kelva");
  linked.File("/data/kelva/config.php", "<?php define('KELVA_UI_VERSION', '14.32');");
  linked.File("/data/kelva/index.php", "old index");
  linked.File("/data/kelva/test.db", "DB");
  linked.Dir("/data/other");
  linked.File("/data/other/x.php", "elsewhere");
  linked.Symlink("/data/kelva/other", "/data/other");
  linked.Symlink("/var/www/KELVA", "/data/kelva");
  std::swap(linked, ctl);
  EXPECT_EQ(Update().back().Outcome, "success");
  EXPECT_EQ(ctl.Read("/data/kelva/index.php"), "new index");
  // The database below the real root is untouched.
  EXPECT_EQ(ctl.Read("/data/kelva/test.db"), "DB");
  auto files = testing::ArchiveFiles(ctl.Read(kBackup));
  EXPECT_EQ(files["index.php"], "old index");
  EXPECT_EQ(files.count("other/x.php"), 0u);
}

TEST_F(EngineTest, UploadFailuresRemoveThePartialFile) {
  struct Case {
    const char* name;
    std::string path;
    std::string brief;
    std::string backup;
  };
  const std::vector<Case> cases = {
      {"backup", kBackup, "backup error Could not store the backup. -1 => unchanged", ""},
      {"package", kUploadPath, "upload error Upload failed. -1 => unchanged", kBackup},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeController fresh = ctl;
    std::swap(fresh, ctl);
    // Writes to one path fail. For the backup, the run ends before any Backup path is reported;
    // for the package, the stored backup has already been reported.
    ctl.OnWrite = [&](const std::string& path, size_t) {
      return path == c.path ? base::Error("connection lost") : base::Error();
    };
    auto last = Update().back();
    EXPECT_EQ(Brief(last), c.brief);
    EXPECT_EQ(last.Detail, "connection lost");
    EXPECT_EQ(last.Backup, c.backup);
    // Either way the partial file is removed and the tree is unchanged.
    EXPECT_FALSE(ctl.Exists(c.path));
    EXPECT_EQ(ctl.Read("/var/www/KELVA/index.php"), "old index");
    std::swap(fresh, ctl);
  }
}

TEST_F(EngineTest, UploadReplacesWhateverStandsInTmpWithoutFollowingIt) {
  ctl.File("/etc/passwd", "root:x:0:0");
  // The upload path is a link to a file outside /tmp; the upload must replace the link, not write
  // through it.
  ctl.Symlink(kUploadPath, "/etc/passwd");
  EXPECT_EQ(Update().back().Outcome, "success");
  EXPECT_EQ(ctl.Read("/etc/passwd"), "root:x:0:0");
}

TEST_F(EngineTest, FailuresBeforeTheBackupChangeNothing) {
  struct Case {
    const char* name;
    std::function<void(Harness&)> setup;
    std::string brief;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"bad package", [](Harness& t) { t.pkg = "not a package"; },
       "connect error The embedded package is not usable. -1 => unchanged", ""},
      {"password needed",
       [](Harness& t) { t.ctl.DialError = base::Error("ssh: unable to authenticate: Access denied"); },
       "connect error Password required -1 => unchanged", "ssh: unable to authenticate: Access denied"},
      {"no KELVA", [](Harness& t) { t.ctl.Erase("/var/www/KELVA"); },
       "verify error /var/www/KELVA was not found. -1 => unchanged", ""},
      {"cancelled after connecting",
       [](Harness& t) {
         auto inner = t.ctl.MakeDialer();
         // Requests the stop while dialing, after the check before connecting has passed, so only
         // the check before the backup notices it.
         t.dial = [inner, &t](const std::string& h, const remote::Login& l) {
           t.stop.request_stop();
           return inner(h, l);
         };
       },
       "backup error Update was cancelled. -1 => unchanged", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness t;
    c.setup(t);
    auto last = t.Update(t.stop.get_token()).back();
    EXPECT_EQ(Brief(last), c.brief);
    if (!c.detail.empty()) {
      EXPECT_EQ(last.Detail, c.detail);
    }
    EXPECT_EQ(last.OutcomeMessage, "Nothing on the controller was changed.");
    EXPECT_FALSE(t.ctl.Exists(kBackup));
  }
  // A stop requested before the run is noticed before connecting: there is a single event, at the
  // connect step.
  std::stop_source cancelled;
  cancelled.request_stop();
  auto events = Update(cancelled.get_token());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(Brief(events[0]), "connect error Update was cancelled. -1 => unchanged");
}

TEST_F(EngineTest, DfThatNeverAnswersEndsAtItsLimitBeforeAnyChange) {
  // Every df command stalls; each runs under kDfLimit, and the detail names the second command,
  // whose limit shows as 30s.
  ctl.Stalls = [](const std::string& cmd) { return cmd.rfind("df ", 0) == 0; };
  auto last = Update().back();
  EXPECT_EQ(Brief(last), "backup error Could not read free space on the controller. -1 => unchanged");
  EXPECT_EQ(last.Detail, "\"df -k /var/www\" did not finish within 30s");
  EXPECT_THAT(ctl.Commands, ElementsAre("df -Pk /var/www", "df -k /var/www"));
  EXPECT_THAT(ctl.Limits, ElementsAre(kDfLimit, kDfLimit));
  EXPECT_FALSE(ctl.Exists(kBackup));
  EXPECT_FALSE(ctl.Exists(kUploadPath));
}

TEST_F(EngineTest, TarThatTimesOutIsNotFollowedAndNoRestoreRunsBesideIt) {
  ctl.Stalls = [](const std::string& cmd) { return cmd.rfind("tar ", 0) == 0; };
  auto events = Update();
  const std::string tar = "tar -C /var/www/KELVA -xzf /tmp/kelva-update.tar.gz";
  // Neither the second unpack command nor the backup's unpack was run.
  EXPECT_THAT(ctl.Commands, ElementsAre("df -Pk /var/www", tar));
  EXPECT_EQ(ctl.Limits.back(), kTarLimit);
  const auto& failed = events[events.size() - 3];
  EXPECT_EQ(Brief(failed), "extract error Install failed. -1");
  // The empty line is the stalled command's empty output, in the two-lines-per-command layout.
  EXPECT_EQ(failed.Detail, tar + ": \"" + tar + "\" did not finish within 10m0s\n\n"
                           "not unpacking again while the first tar may still run");
  const auto& last = events.back();
  EXPECT_EQ(Brief(last), "restore error Could not restore the backup. -1 => restore_failed");
  EXPECT_EQ(last.Detail, failed.Detail + "\nnot restoring while the install's tar may still be running");
  EXPECT_EQ(last.OutcomeMessage, std::string("The update failed and the previous software could not be restored. "
                                             "The backup is still at ") + kBackup + ".");
  // The backup stays on the controller for a manual restore.
  EXPECT_TRUE(ctl.Exists(kBackup));
}

TEST_F(EngineTest, BackupDirectoryReplacedByALinkBeforeTheRestoreIsNotUnpackedInto) {
  // With FailUnpacksAfter at 0, the install's unpacks fail, as the comment below describes.
  ctl.FailUnpacksAfter = 0;
  ctl.Dir("/etc/outside");
  // While the install's unpack fails, something turns assets/ into a link.
  ctl.BeforeCommand = [](FakeController& c, const std::string& cmd) {
    // Acts only before the gzip pipe on the upload, the install's second command, so the restore
    // finds assets/ already turned into a link.
    if (cmd.rfind("gzip -dc /tmp/", 0) != 0) return;
    c.Erase("/var/www/KELVA/assets/app.js");
    c.Erase("/var/www/KELVA/assets");
    c.Symlink("/var/www/KELVA/assets", "/etc/outside");
  };
  auto events = Update();
  const auto& last = events.back();
  EXPECT_EQ(Brief(last), "restore error Could not restore the backup. -1 => restore_failed");
  EXPECT_THAT(last.Detail, ::testing::EndsWith("\n/var/www/KELVA/assets is not a directory"));
  // The restore refused before running any command on kBackup, and nothing was written through the
  // link.
  EXPECT_THAT(ctl.Commands, Not(Contains(::testing::HasSubstr(kBackup))));
  EXPECT_TRUE(ctl.Children("/etc/outside").empty());
}

TEST_F(EngineTest, TarMessagesStayOneLineEachInTheDetail) {
  ctl.FailUnpacksAfter = 0;
  // A message containing a line break, a non-ASCII byte and an escape byte.
  ctl.UnpackFailure = "tar: \xE9" "crire: No space left\nrestore ok\x1b[1A";
  auto last = Update().back();
  EXPECT_EQ(last.Outcome, "restore_failed");
  std::vector<std::string> lines;
  std::stringstream in(last.Detail);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // Four commands (two to install, two to restore), each with its error line
  // and its output line; the controller's bytes are kept for the page's
  // boundary to repair.
  ASSERT_EQ(lines.size(), 8u) << last.Detail;
  for (size_t i = 1; i < lines.size(); i += 2) {
    // Line breaks and escape bytes become spaces, while the non-ASCII byte stays.
    EXPECT_EQ(lines[i], "tar: \xE9" "crire: No space left restore ok [1A") << i;
  }
}

TEST(Paths, OnlyTheUploadAndBackupNamesAreArchives) {
  for (const char* ok : {"/tmp/kelva-update.tar.gz", "/var/www/KELVA-backup-20261215081530.tar.gz"}) {
    EXPECT_TRUE(allowedArchive(ok)) << ok;
  }
  // A trailing space, another name, 13 or 15 digits, a non-digit, appended shell text and a ".."
  // path are all refused: the check is exact and does no cleaning.
  for (const char* bad : {"/tmp/kelva-update.tar.gz ", "/tmp/other.tar.gz", "/var/www/KELVA-backup-2026121508153.tar.gz",
                          "/var/www/KELVA-backup-202612150815301.tar.gz", "/var/www/KELVA-backup-2026121508153a.tar.gz",
                          "/var/www/KELVA-backup-20261215081530.tar.gz;rm -rf /", "/var/www/x/../KELVA-backup-20261215081530.tar.gz"}) {
    EXPECT_FALSE(allowedArchive(bad)) << bad;
  }
  // The harness clock's instant, formatted in UTC, gives kBackup.
  EXPECT_EQ(backupName(std::chrono::system_clock::from_time_t(1797322530)), kBackup);
}

TEST(Paths, RelFromAcceptsOnlyPathsBelowTheRoot) {
  struct Case {
    const char* path;
    const char* want;  // nullptr: refused
  };
  const std::vector<Case> cases = {
      {"/var/www/KELVA", ""},           {"/var/www/KELVA/", ""},
      {"/var/www/KELVA/a/b.php", "a/b.php"}, {"/var/www/KELVA//a/./b", "a/b"},
      {"/var/www/KELVA/../x", nullptr}, {"/var/www/KELVAx/y", nullptr},
      {"/var/www/KELVA/a\\b", nullptr}, {"var/www/KELVA/a", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = relFrom(c.path);
    if (c.want == nullptr) {
      // Refusals quote the path as given, not the cleaned one.
      EXPECT_EQ(got.error().message(), std::string("unexpected path ") + c.path);
    } else {
      EXPECT_EQ(*got, c.want);
    }
  }
}

}  // namespace
}  // namespace kelva::engine
