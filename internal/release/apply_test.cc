/*
 * Exercises self-update on a real temporary folder through TestSystem. Apply's rename, marker and
 * start are checked, then Confirm's rollback of a program that ends at once, then the sweep at the
 * next start, then the naming and reporting helpers. Most tests write a running program and a
 * download, run the swap, and compare the folder's names and file contents. Setup must run before
 * a fixture test touches sys_, because Setup creates it.
 */
#include "internal/release/apply.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "internal/base/sync.h"
#include "internal/release/download.h"
#include "internal/release/testing.h"

namespace kelva::release {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::Names;
using testing::ReadFile;
using testing::TempDir;
using testing::TestSystem;
using testing::WriteFile;

// A program that records where and how it was started, then ends.
const char kRecorder[] =
    "#!/bin/sh\n"
    "{ pwd; ls -l /proc/$$/fd/; echo \"listen=${LISTEN_FDS:-none}\";\n"
    "  echo \"sid $(cut -d' ' -f6 /proc/$$/stat) pid $$\"; } >started.txt\n";

// Each test gets a fresh TempDir, and Setup gives both files mode 0755 so the download can be
// started.
class ApplyTest : public ::testing::Test {
 protected:
  // The running program as `name`, the download beside it as `download`.
  void Setup(const std::string& name, const std::string& download, const std::string& program = kRecorder) {
    running_ = dir_ / name;
    WriteFile(running_, "old program", 0755);
    downloaded_ = dir_ / download;
    WriteFile(downloaded_, program, 0755);
    // The TestSystem is built on running_, which the checks below treat as the path Target
    // resolves to.
    sys_ = std::make_unique<TestSystem>(running_);
  }
  TempDir dir_;
  std::string running_, downloaded_;
  std::unique_ptr<TestSystem> sys_;
};

TEST_F(ApplyTest, NamingSchemeGivesTheNewVersionsNameAndMarksTheOld) {
  // The new program sleeps for two seconds, longer than Confirm's 100 ms wait below.
  Setup("KELVA-Updater-14.33", "KELVA-Updater-14.34", "#!/bin/sh\nsleep 2\n");
  Applied a = Apply(*sys_, downloaded_, "14.34");
  ASSERT_FALSE(a.Error) << a.Error.message();
  ASSERT_TRUE(a.Started);
  // The running name follows the naming scheme and 14.34 is a plain version, so the new file is
  // named after the version rather than after the running file.
  EXPECT_EQ(a.Path, dir_ / "KELVA-Updater-14.34");
  EXPECT_THAT(sys_->started, ElementsAre(dir_ / "KELVA-Updater-14.34"));
  EXPECT_EQ(ReadFile(dir_ / "KELVA-Updater-14.33.old"), "old program");
  // The marker holds the full path of the renamed previous program.
  EXPECT_EQ(ReadFile(dir_ / ".kelva-updater-cleanup"), dir_ / "KELVA-Updater-14.33.old");
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / ".kelva-updater-cleanup").c_str(), &st), 0);
  // markForCleanup sets 0644 on its temporary file before renaming it to the marker name.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // A program that keeps running has taken over.
  EXPECT_FALSE(Confirm(*sys_, a, std::chrono::milliseconds(100)));
  // The download is gone: it was renamed to the new name. The old program and the marker stay
  // until the next start.
  EXPECT_THAT(Names(dir_.path()),
              ElementsAre(".kelva-updater-cleanup", "KELVA-Updater-14.33.old", "KELVA-Updater-14.34"));

  // The next start removes the old program and the marker.
  TestSystem next(dir_ / "KELVA-Updater-14.34");
  // One round is enough here because no removal is refused: the marked .old file goes first, then
  // the marker.
  CleanupOld(next, std::stop_token(), 1);
  EXPECT_THAT(Names(dir_.path()), ElementsAre("KELVA-Updater-14.34"));
}

TEST_F(ApplyTest, OtherNamesAreTakenOverAndOldNamesCountUp) {
  // updater does not follow the naming scheme, so the new program takes the running file's own
  // name.
  Setup("updater", "KELVA-Updater-14.34", "#!/bin/sh\nexit 0\n");
  // An existing updater.old makes unique count up to updater (2).old and leaves the older file
  // untouched.
  WriteFile(dir_ / "updater.old", "older");
  Applied a = Apply(*sys_, downloaded_, "14.34");
  ASSERT_TRUE(a.Started) << a.Error.message();
  EXPECT_EQ(a.Path, running_);
  EXPECT_EQ(ReadFile(dir_ / "updater (2).old"), "old program");
  EXPECT_EQ(ReadFile(dir_ / "updater.old"), "older");
  // The download was moved onto the running path, so the script header now starts that file.
  EXPECT_FALSE(sys_->Exists(downloaded_));
  EXPECT_EQ(ReadFile(running_).substr(0, 9), "#!/bin/sh");
}

TEST_F(ApplyTest, TheNewProgramStartsDetachedInItsFolder) {
  Setup("KELVA-Updater-14.33", "KELVA-Updater-14.34");
  // A descriptor this program would hand on if nothing closed it.
  int leak = ::open((dir_ / "leak-me").c_str(), O_WRONLY | O_CREAT, 0600);
  ::setenv("LISTEN_FDS", "1", 1);
  // The descriptor leak stays open and LISTEN_FDS is set only while Apply runs, so started.txt
  // shows whether the new program got either of them.
  Applied a = Apply(*sys_, downloaded_, "14.34");
  ::unsetenv("LISTEN_FDS");
  ::close(leak);
  ASSERT_TRUE(a.Started) << a.Error.message();
  // The recorder ends by itself, so WaitEnded returns within the limit.
  ASSERT_TRUE(a.Program->WaitEnded(std::chrono::seconds(10)).has_value());
  std::string facts = ReadFile(dir_ / "started.txt");
  // pwd is written first, so started.txt begins with the folder the program ran in.
  EXPECT_THAT(facts, ::testing::StartsWith(dir_.path() + "\n"));
  // Descriptor 0 of the new program points at /dev/null.
  EXPECT_THAT(facts, ::testing::HasSubstr("0 -> /dev/null"));
  // Neither the leaked descriptor nor LISTEN_FDS reached the new program.
  EXPECT_THAT(facts, ::testing::Not(::testing::HasSubstr("leak-me")));
  EXPECT_THAT(facts, ::testing::HasSubstr("listen=none"));
  // Its own session: the session id is its own process id.
  std::string sid = facts.substr(facts.find("sid ") + 4);
  std::string pid = sid.substr(sid.find(" pid ") + 5);
  EXPECT_EQ(sid.substr(0, sid.find(' ')), pid.substr(0, pid.find('\n')));
}

TEST_F(ApplyTest, VersionThatIsNoFileNameWritesNothingOutside) {
  TempDir outer;
  std::string inner = outer / "a";
  std::filesystem::create_directories(inner + "/b");
  TestSystem sys(inner + "/b/KELVA-Updater-14.33");
  WriteFile(inner + "/b/KELVA-Updater-14.33", "old", 0755);
  WriteFile(inner + "/b/x", "#!/bin/sh\nexit 0\n", 0755);
  // A version with slashes and .. fails SafeInFileName, so the new file keeps the running name and
  // nothing lands in outer or inner.
  Applied a = Apply(sys, inner + "/b/x", "15.0/../../x");
  ASSERT_TRUE(a.Started) << a.Error.message();
  EXPECT_EQ(a.Path, inner + "/b/KELVA-Updater-14.33");
  EXPECT_THAT(Names(outer.path()), ElementsAre("a"));
  EXPECT_THAT(Names(inner), ElementsAre("b"));
  // The download x was renamed onto KELVA-Updater-14.33, so only the marker, the new program and
  // the old one remain.
  EXPECT_THAT(Names(inner + "/b"), ElementsAre(".kelva-updater-cleanup", "KELVA-Updater-14.33",
                                               "KELVA-Updater-14.33.old"));
}

TEST_F(ApplyTest, FolderThatCannotBeWrittenLeavesTheDownloadWhereItIs) {
  TempDir temp;
  Setup("KELVA-Updater-14.33", "unused");
  // readOnly makes the test system refuse writes in dir_, so writableDir fails and downloadDir
  // falls back to temp.
  sys_->readOnly = dir_.path();
  sys_->temp = temp.path();
  EXPECT_EQ(downloadDir(*sys_), temp.path());
  WriteFile(temp / "KELVA-Updater-14.34", kRecorder, 0755);
  Applied a = Apply(*sys_, temp / "KELVA-Updater-14.34", "14.34");
  EXPECT_FALSE(a.Error);
  // An unwritable folder is reported through Message with no error, and nothing is started.
  EXPECT_FALSE(a.Started);
  EXPECT_EQ(a.Path, temp / "KELVA-Updater-14.34");
  EXPECT_EQ(a.Message, "The new version was downloaded to " + temp.path() +
                           ", but this copy of KELVA Updater sits somewhere it cannot replace itself. Close KELVA "
                           "Updater and put the downloaded file in its place.");
  EXPECT_EQ(ReadFile(running_), "old program");
  EXPECT_THAT(sys_->started, IsEmpty());
}

TEST_F(ApplyTest, ProgramThatCannotBeRenamedCountsAsNotWritable) {
  Setup("KELVA-Updater-14.33", "KELVA-Updater-14.34");
  // Only the rename of the running file fails. Apply treats this like an unwritable folder and
  // keeps the download's own path.
  sys_->failRename = [this](const std::string& from) { return from == running_; };
  Applied a = Apply(*sys_, downloaded_, "14.34");
  EXPECT_FALSE(a.Error);
  EXPECT_FALSE(a.Started);
  EXPECT_EQ(a.Path, downloaded_);
  EXPECT_EQ(ReadFile(running_), "old program");
}

TEST_F(ApplyTest, FailuresPutTheRunningProgramBack) {
  struct Case {
    std::string name;
    std::string program;  // of the download
    bool failMove;        // the download cannot be moved into place
    std::string error;
  };
  // In the move case the download cannot be renamed into place. The not-a-program case writes text
  // with mode 0644, so its move succeeds and its start fails.
  const Case cases[] = {
      {"move", kRecorder, true, "could not put the new version in place: "},
      {"not a program", "plain text", false, "the new version could not be started: start "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string running = dir / "KELVA-Updater-14.33";
    WriteFile(running, "old program", 0755);
    WriteFile(dir / "dl", c.program, c.failMove ? 0755 : 0644);
    TestSystem sys(running);
    // failRename hits only the download, so renaming the running program to .old still succeeds
    // and has to be undone.
    if (c.failMove) sys.failRename = [&](const std::string& from) { return from == dir / "dl"; };
    Applied a = Apply(sys, dir / "dl", "14.34");
    ASSERT_TRUE(a.Error);
    EXPECT_THAT(a.Error.message(), ::testing::StartsWith(c.error));
    EXPECT_EQ(ReadFile(running), "old program");
    // Both failure paths undo the swap: the .old file is renamed back and the marker is removed.
    EXPECT_FALSE(sys.Exists(dir / "KELVA-Updater-14.33.old"));
    EXPECT_FALSE(sys.Exists(dir / ".kelva-updater-cleanup"));
  }
}

TEST_F(ApplyTest, NewProgramThatEndsAtOnceIsRolledBack) {
  Setup("KELVA-Updater-14.33", "KELVA-Updater-14.34", "#!/bin/sh\nexit 3\n");
  Applied a = Apply(*sys_, downloaded_, "14.34");
  ASSERT_TRUE(a.Started) << a.Error.message();
  // exit 3 ends the program well inside the 10 s wait. Confirm therefore removes the marker and
  // the new file, which has a name different from the running one, and renames the old file back.
  base::Error e = Confirm(*sys_, a, std::chrono::seconds(10));
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "the new version could not be started: it ended at once (exit status 3)");
  EXPECT_THAT(Names(dir_.path()), ElementsAre("KELVA-Updater-14.33"));
  EXPECT_EQ(ReadFile(running_), "old program");
}

TEST(UniqueTest, CountsUpToNinetyNine) {
  TempDir dir;
  TestSystem sys(dir / "u.exe");
  EXPECT_EQ(unique(sys, dir / "u.exe.old"), dir / "u.exe.old");
  WriteFile(dir / "u.exe.old", "");
  // unique puts the counter before the last extension: u.exe.old splits at .old and gives u.exe
  // (2).old.
  EXPECT_EQ(unique(sys, dir / "u.exe.old"), dir / "u.exe (2).old");
  for (int n = 2; n <= 99; ++n) WriteFile(dir / ("u.exe (" + std::to_string(n) + ").old"), "");
  EXPECT_EQ(unique(sys, dir / "u.exe.old"), dir / "u.exe.old");
}

TEST(CleanupTest, RemovesOnlyLeftoverFilesOfItsOwnFolder) {
  TempDir dir, outside;
  std::filesystem::create_directories(outside / "keep");
  WriteFile(outside / "keep/data", "precious");
  WriteFile(outside / "KELVA-Updater-1.old", "outside leftover");
  const std::string running = dir / "KELVA-Updater-14.34";
  WriteFile(running, "new");
  WriteFile(dir / "KELVA-Updater-14.33.old", "old");
  // A lower-case name with a space and an upper-case .OLD is still expected to be swept as a
  // leftover.
  WriteFile(dir / "kelva updater.exe (2).OLD", "old");
  WriteFile(dir / ".kelva-update-1234.part", "half");
  WriteFile(dir / "notes.txt", "mine");
  // A folder and a link under leftover names are not regular files, so the sweep keeps both.
  std::filesystem::create_directories(dir / "KELVA-Updater-folder.old/inner");
  std::filesystem::create_symlink(outside / "keep/data", dir / "KELVA-Updater-link.old");
  TestSystem sys(running);

  // A marker naming a folder outside: the folder stays.
  WriteFile(dir / ".kelva-updater-cleanup", outside / "keep" + "\n");
  // The marker names a folder, which removable refuses. done stays true and the marker is removed,
  // while the sweep takes the three leftover files.
  EXPECT_TRUE(cleanupIn(sys, dir.path(), running));
  EXPECT_THAT(Names(dir.path()), ElementsAre("KELVA-Updater-14.34", "KELVA-Updater-folder.old",
                                             "KELVA-Updater-link.old", "notes.txt"));
  EXPECT_EQ(ReadFile(outside / "keep/data"), "precious");

  // A marker naming a leftover of another folder: it stays.
  WriteFile(dir / ".kelva-updater-cleanup", outside / "KELVA-Updater-1.old");
  // A path outside dir fails removable's folder check, yet the marker is deleted because nothing
  // was left undone.
  EXPECT_TRUE(cleanupIn(sys, dir.path(), running));
  EXPECT_TRUE(sys.Exists(outside / "KELVA-Updater-1.old"));
  EXPECT_FALSE(sys.Exists(dir / ".kelva-updater-cleanup"));

  // The running program is never removed, even under a leftover's name.
  TestSystem odd(dir / "KELVA-Updater-x.old");
  WriteFile(dir / "KELVA-Updater-x.old", "running");
  WriteFile(dir / ".kelva-updater-cleanup", dir / "KELVA-Updater-x.old");
  // With KELVA-Updater-x.old as the running program, sameFile keeps it out of both the marker step
  // and the sweep.
  EXPECT_TRUE(cleanupIn(odd, dir.path(), dir / "KELVA-Updater-x.old"));
  EXPECT_TRUE(sys.Exists(dir / "KELVA-Updater-x.old"));
}

TEST(CleanupTest, RetriesUntilTheOldProgramCanBeRemoved) {
  TempDir dir;
  const std::string running = dir / "updater.exe";
  WriteFile(running, "new");
  WriteFile(dir / "updater.exe.old", "old, still running");
  WriteFile(dir / ".kelva-updater-cleanup", dir / "updater.exe.old");
  TestSystem sys(running);
  int refusals = 2;  // as Windows refuses while the old program runs
  // The && makes only removals of updater.exe.old count down. The first round uses both refusals,
  // once for the marker's file and once in the sweep, so cleanupIn returns false and CleanupOld
  // tries again after 1 ms.
  sys.failRemove = [&](const std::string& path) { return path == dir / "updater.exe.old" && refusals-- > 0; };
  WriteFile(dir / "updater.exe (2).old", "older");
  WriteFile(dir / "updater.exe (x).old", "not ours");
  WriteFile(dir / "other.exe.old", "not ours");
  CleanupOld(sys, std::stop_token(), 60, std::chrono::milliseconds(1));
  // updater.exe (2).old is an old name of the running program and is swept. "(x)" is not digits,
  // and other.exe.old belongs to another name, so both of those stay.
  EXPECT_THAT(Names(dir.path()), ElementsAre("other.exe.old", "updater.exe", "updater.exe (x).old"));
  // A count below zero shows that a third removal of the old file was tried, after both refusals,
  // and went through.
  EXPECT_LT(refusals, 0);
}

TEST(NamesTest, SafeNameAndLeftovers) {
  struct Case {
    const char* filename;
    const char* want;
  };
  const Case cases[] = {
      {"KELVA-Updater-14.34", "KELVA-Updater-14.34"},
      {"..\\x.exe", "x.exe"},
      {"a/b/c", "c"},
      {"/etc/passwd", "passwd"},
      {"", "kelva-updater-download"},
      {".", "kelva-updater-download"},
      {"..", "kelva-updater-download"},
      {"/", "kelva-updater-download"},
      {"a/..", "kelva-updater-download"},
      {"updater", "kelva-updater-download"},  // the running program's name
      {".kelva-updater-cleanup", "kelva-updater-download"},
      {"KELVA-Updater-14.33.old", "kelva-updater-download"},
      {".kelva-update-1.part", "kelva-updater-download"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filename);
    // safeName keeps only the last path part. Empty and dot names, the running program's name, the
    // marker name and leftover names all give the fallback name.
    EXPECT_EQ(safeName(c.filename, "updater"), c.want);
  }
  for (const char* yes : {"KELVA-Updater-1.old", ".KELVA Update.part", "kelva-updater.exe (3).old", "KELVA Updater x.PART"}) {
    EXPECT_TRUE(IsLeftover(yes)) << yes;
  }
  for (const char* no : {"KELVA-Updater-14.34", "KELVAUpdater.old", "x.old", "KELVA-Updater.old.txt", "..KELVA-Update.old"}) {
    EXPECT_FALSE(IsLeftover(no)) << no;
  }
  EXPECT_TRUE(followsNamingScheme("KELVA-Updater-14.33"));
  EXPECT_FALSE(followsNamingScheme("kelva-updater-14.33"));  // letter case counts on Linux
  // The version part must begin with a digit.
  EXPECT_FALSE(followsNamingScheme("KELVA-Updater-dev"));
}

TEST(ReporterTest, FirstLastAndAtMostFiveTimesASecond) {
  base::FakeClock clock;
  std::vector<std::pair<int64_t, int64_t>> seen;
  // Total 100: the callback receives the bytes done so far and the total, and time is read from
  // the fake clock.
  reporter r(100, [&](int64_t d, int64_t t) { seen.emplace_back(d, t); }, clock);
  r.read(10, false);  // the first read
  clock.Advance(std::chrono::milliseconds(100));
  r.read(10, false);  // too soon
  clock.Advance(std::chrono::milliseconds(150));
  // 250 ms have passed since the first report, more than the 200 ms that five reports a second
  // allow, so 30 is reported.
  r.read(10, false);  // 250 ms after the last report
  r.read(70, false);  // done == total
  r.read(0, true);    // the end of the stream
  // The read 100 ms after the first is dropped, so five reads give four reports.
  EXPECT_THAT(seen, ElementsAre(std::pair<int64_t, int64_t>{10, 100}, std::pair<int64_t, int64_t>{30, 100},
                                std::pair<int64_t, int64_t>{100, 100}, std::pair<int64_t, int64_t>{100, 100}));
}

}  // namespace
}  // namespace kelva::release
