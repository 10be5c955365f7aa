/*
 * Tests the timezone install against a FakeDevice that holds the firmware's three zone files.
 * ZoneController simulates mv, sync and the clock tool on top of it, and can fail or time out the
 * n-th move of a given target or change the clock tool's later answers. Each test builds a fresh
 * controller, runs the job through Install, and then checks the events, the file contents, the
 * calls the fake logged, and that the lock file is gone. The helpers state the job's rules: no
 * staging file left, and no installed file ever written in place.
 */
#include "internal/configure/timezone_install.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "internal/configure/lock.h"
#include "internal/configure/testing/fake_device.h"
#include "internal/remote/sftp.h"
#include "internal/timezone/timezone.h"

namespace kelva::configure {
namespace {

using testing::FakeDevice;

// The firmware's short list (three zones; a line without a blank and a
// repeated name do not count) and an archive larger than ReadFile's 64 KiB.
const std::string kFirmwareList =
    "Europe/Berlin CET-1CEST,M3.5.0,M10.5.0/3 Europe/Berlin\n"
    "Asia/Tokyo JST-9 Asia/Tokyo\n"
    "no-blank-here\n"
    "America/Lima <-05>5 America/Lima\n"
    "Asia/Tokyo JST-9 Asia/Tokyo\n";
// allzones is the list plus one line. That lets a test tell whether each list file got its own
// content back.
const std::string kFirmwareAll = kFirmwareList + "Etc/Old OLD0 Etc/Old\n";
// 100000 bytes, more than ReadFile's 64 KiB, so the backup passes only if it reads the archive
// whole.
const std::string kFirmwareArchive = [] {
  std::string s(100000, '\0');
  for (size_t i = 0; i < s.size(); ++i) s[i] = char((i * 7919) % 251);
  return s;
}();

// Same order as the job's own file list, used to check all three in turn.
const std::string kFiles[] = {kZoneList, kZoneAll, kZoneArchive};

// A controller with the firmware's zone files whose `mv` and clock tool
// behave as the test says; the clock tool lists the zones of the installed
// zoneinfos, as the real one does.
struct ZoneController {
  ZoneController() {
    dev.files.AddDir("/usr/share/zoneinfo");
    dev.files.AddDir("/etc/lighttpd");
    dev.files.AddFile(kZoneList, kFirmwareList);
    dev.files.AddFile(kZoneAll, kFirmwareAll);
    dev.files.AddFile(kZoneArchive, kFirmwareArchive);
    // Answers only the clock tool, sync and mv. Any other command returns nullopt, which leaves it
    // to FakeDevice's own handling, such as the lock's commands.
    dev.OnRun = [this](const std::string& cmd, std::chrono::nanoseconds) -> std::optional<RunResult> {
      if (cmd == kClockDataCommand) {
        ++toolCalls;
        // With toolAnswer set, the first call (the preflight) still gets the real listing. Every
        // later call, the check, gets the given answer.
        if (toolAnswer && toolCalls > 1) return *toolAnswer;
        std::string json = "[";
        auto list = dev.files.Content(kZoneList);
        // The answer is built from the installed zoneinfos: the carried zones after an install,
        // the firmware's three after a restore, and "[]" when the list is missing.
        for (const std::string& z : timezone::ZoneNames(list ? *list : "")) {
          json += (json.size() > 1 ? ",\"" : "\"") + z + "\"";
        }
        // Output is a JSON array with a trailing newline and no error, as the tool would print it.
        return RunResult{json + "]\n", {}};
      }
      if (cmd == "/bin/sync") return RunResult{};
      if (cmd.starts_with("/bin/mv -f ")) return Move(cmd);
      return std::nullopt;
    };
  }

  RunResult Move(const std::string& cmd) {
    // Skips the 11 characters of "/bin/mv -f ", leaving "<from> <to>", which is split at the first
    // blank.
    std::string args = cmd.substr(11);
    std::string from = args.substr(0, args.find(' ')), to = args.substr(args.find(' ') + 1);
    // Moves of each target are counted over the whole run, including the restore's. So {2, fault}
    // on a file hits the move that would write it back.
    ++moves[to];
    if (auto it = failMove.find(to); it != failMove.end() && moves[to] == it->second.first) {
      // The rename happens first, then TimedOut is reported, so the job cannot tell that the move
      // was done.
      if (it->second.second == MoveFault::kTimesOutHavingMoved) {
        Rename(from, to);
        return RunResult{"", base::Error("\"/bin/mv\" did not finish within 1m0s"), true};
      }
      // Fails without renaming, so the staging file stays for RemoveNew.
      return RunResult{"mv: cannot move: Read-only file system\n", base::Error("Process exited with status 1")};
    }
    // A missing staging file gives an mv-style error rather than success.
    if (base::Error err = Rename(from, to)) {
      return RunResult{"mv: " + err.message() + "\n", base::Error("Process exited with status 1")};
    }
    return RunResult{};
  }
  // mv -f: the target is replaced.
  base::Error Rename(const std::string& from, const std::string& to) {
    // The target is removed before the rename, so the fake's rename never meets an existing file.
    if (!dev.files.Exists(from)) return base::Error("cannot stat " + from + ": No such file or directory");
    dev.files.Remove(to);
    return dev.files.Rename(from, to);
  }

  // Every event the job reports is kept in `events`, in order.
  std::string Install() {
    return InstallTimezoneList(dev, [this](const model::Event& e) { events.push_back(e); });
  }
  // A missing file reads as "<missing>", so a comparison fails with a readable value.
  std::string Content(const std::string& path) const {
    auto c = dev.files.Content(path);
    return c ? *c : "<missing>";
  }
  bool Exists(const std::string& path) const { return dev.files.Exists(path); }
  // Matches whole logged call strings such as "run /bin/mv -f …" or "write <path>".
  int Count(const std::string& call) const { return int(std::count(dev.calls.begin(), dev.calls.end(), call)); }
  // True when all three installed files hold exactly the firmware content.
  bool Untouched() const {
    return Content(kZoneList) == kFirmwareList && Content(kZoneAll) == kFirmwareAll &&
           Content(kZoneArchive) == kFirmwareArchive;
  }
  bool NoNewLeft() const {
    return std::none_of(std::begin(kFiles), std::end(kFiles),
                        [&](const std::string& f) { return Exists(f + ".kelva-new"); });
  }
  // Nothing is ever written into an installed file itself.
  bool NeverWrittenInPlace() const {
    // Looks for "write <installed path>" calls. Staging writes end in `.kelva-new`, so they never
    // match.
    return std::none_of(std::begin(kFiles), std::end(kFiles),
                        [&](const std::string& f) { return Count("write " + f) > 0; });
  }
  // The final event is the one carrying Outcome, OutcomeMessage and Detail.
  const model::Event& Last() const { return events.back(); }

  enum class MoveFault { kFails, kTimesOutHavingMoved };
  FakeDevice dev;
  // Keyed by move target. The int is which numbered move of that target fails, counting from 1.
  std::map<std::string, std::pair<int, MoveFault>> failMove;  // target -> (n-th move, fault)
  std::map<std::string, int> moves;
  std::optional<RunResult> toolAnswer;  // the clock tool's answer after the install
  int toolCalls = 0;
  std::vector<model::Event> events;
};

// A JSON array of n made-up names. Quoted(2) is ["Zone/0","Zone/1"].
std::string Quoted(int n) {
  std::string s = "[";
  for (int i = 0; i < n; ++i) s += (i ? ",\"Zone/" : "\"Zone/") + std::to_string(i) + "\"";
  return s + "]";
}

TEST(InstallTimezoneList, InstallsTheCarriedFilesWithCopiesOfTheOldOnes) {
  ZoneController ctl;
  EXPECT_EQ(ctl.Install(), "success");
  const int carried = timezone::CarriedCount();
  // The firmware list counts three zones, since the repeated Tokyo and the line without a blank do
  // not count. So the added number is the carried count less 3.
  const std::string text = std::to_string(carried - 3) + " timezones added. WBM now offers " +
                           std::to_string(carried) + ", including Central Asia and Central and South America.";
  const std::string prev = "/usr/share/zoneinfo/zoneinfos.kelva-prev";
  // The full event order. Only the backup's ok event carries a message, the kept list copy's path,
  // which is also its Backup.
  EXPECT_THAT(ctl.events,
              ::testing::ElementsAre(
                  model::Event{.Step = "preflight", .State = "running", .Message = "Reading the controller's timezone list"},
                  model::Event{.Step = "preflight", .State = "ok"},
                  model::Event{.Step = "backup", .State = "running", .Message = "Copying the current list and zone data aside"},
                  model::Event{.Step = "backup", .State = "ok", .Message = prev, .Backup = prev},
                  model::Event{.Step = "apply", .State = "running", .Message = "Installing the full timezone list"},
                  model::Event{.Step = "apply", .State = "ok"},
                  model::Event{.Step = "check", .State = "running", .Message = "Checking what WBM now offers"},
                  model::Event{.Step = "check", .State = "ok", .Message = text, .Outcome = "success", .OutcomeMessage = text}));
  EXPECT_EQ(ctl.Content(kZoneList), timezone::CarriedList());
  // allzones gets the carried list too, not something of its own.
  EXPECT_EQ(ctl.Content(kZoneAll), timezone::CarriedList());
  EXPECT_EQ(ctl.Content(kZoneArchive), timezone::CarriedArchive());
  EXPECT_EQ(ctl.Content(kZoneList + std::string(".kelva-prev")), kFirmwareList);
  EXPECT_EQ(ctl.Content(kZoneAll + std::string(".kelva-prev")), kFirmwareAll);
  EXPECT_EQ(ctl.Content(kZoneArchive + std::string(".kelva-prev")), kFirmwareArchive);
  for (const std::string& f : kFiles) {
    // Both the installed files and the kept copies end up 0644.
    EXPECT_EQ(*ctl.dev.files.ModeOf(f) & 0777, 0644u) << f;
    EXPECT_EQ(*ctl.dev.files.ModeOf(f + ".kelva-prev") & 0777, 0644u) << f;
    // Each installed file is moved exactly once when nothing fails.
    EXPECT_EQ(ctl.Count("run " + zoneMoveCommand(f)), 1) << f;
  }
  EXPECT_TRUE(ctl.NoNewLeft());
  // The lock was taken before anything was written and is gone again.
  auto lockAt = std::find(ctl.dev.calls.begin(), ctl.dev.calls.end(), std::string("create ") + kLockPath);
  auto firstWrite = std::find_if(ctl.dev.calls.begin(), ctl.dev.calls.end(),
                                 [](const std::string& c) { return c.starts_with("write /usr/share"); });
  EXPECT_LT(lockAt, firstWrite);
  EXPECT_FALSE(ctl.Exists(kLockPath));

  // A second run finds nothing to do.
  ctl.events.clear();
  // The installed list now has every carried zone, so the job ends after two preflight events. The
  // Detail is empty because that Fail passes none.
  EXPECT_EQ(ctl.Install(), "unchanged");
  ASSERT_EQ(ctl.events.size(), 2u);
  EXPECT_EQ(ctl.Last().Step, "preflight");
  EXPECT_EQ(ctl.Last().OutcomeMessage, "The controller already offers every timezone the updater ships. Nothing was changed.");
  EXPECT_EQ(ctl.Last().Detail, "");
}

TEST(InstallTimezoneList, EndsInThePreflightWithoutTouchingAnything) {
  struct Case {
    const char* name;
    std::function<void(ZoneController&)> arrange;
    std::string text, detail;
  };
  // Each case sets up a controller so that the job stops in the preflight. The case gives the
  // expected message and a substring of the detail.
  const Case cases[] = {
      {"a list with every carried zone and more",
       [](ZoneController& c) { c.dev.files.AddFile(kZoneList, std::string(timezone::CarriedList()) + "Etc/Extra X0 Etc/Extra\n"); },
       "The controller already offers every timezone the updater ships. Nothing was changed.", ""},
      {"no list", [](ZoneController& c) { c.dev.files.Remove(kZoneList); },
       "The controller's timezone list could not be read. Nothing was changed.", "no such file"},
      {"a clock tool that fails",
       [](ZoneController& c) {
         // Replaces OnRun wholesale so that only the clock tool answers, failing. The expected
         // detail shows the error first and the output second.
         c.dev.OnRun = [](const std::string& cmd, std::chrono::nanoseconds) -> std::optional<RunResult> {
           if (cmd != kClockDataCommand) return std::nullopt;
           return RunResult{"sh: get_clock_data: not found\n", base::Error("Process exited with status 127")};
         };
       },
       "This controller does not answer WAGO's clock tool, so the result could not be checked afterwards. "
       "Nothing was changed.",
       "Process exited with status 127 sh: get_clock_data: not found"},
      {"a fresh lock of another PC",
       [](ZoneController& c) {
         // A lock file changed a minute before the fake's clock counts as fresh, so the job
         // refuses it. That lock belongs to the other PC and is not expected to go.
         c.dev.files.AddDir(kJobDir);
         c.dev.files.AddFile(kLockPath, "taken 2024-05-01T10:10:00Z by KELVA Updater\n");
         c.dev.SetModTime(kLockPath, c.dev.clock - std::chrono::seconds(60));
       },
       "Another change is running on this controller. Nothing was changed.", ""},
      {"a list another PC replaced while the lock was taken",
       [](ZoneController& c) {
         // The hook runs when the lock file is created and swaps the list for the carried one, so
         // the read under the lock differs. Returning no error lets the create succeed.
         c.dev.FailWith = [&c](const std::string& op, const std::string& path) {
           if (op == "create" && path == kLockPath) c.dev.files.AddFile(kZoneList, std::string(timezone::CarriedList()));
           return base::Error();
         };
       },
       "The controller's timezone list changed while this change was starting, perhaps from another PC. "
       "Nothing was changed.",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZoneController ctl;
    c.arrange(ctl);
    const std::string listBefore = ctl.Content(kZoneList);
    // For that case the list expected afterwards is the one the hook put in, not the one read
    // before.
    const bool replaced = std::string(c.name).find("replaced") != std::string::npos;
    EXPECT_EQ(ctl.Install(), "unchanged");
    EXPECT_EQ(ctl.Last().Step, "preflight");
    EXPECT_EQ(ctl.Last().State, "error");
    EXPECT_EQ(ctl.Last().OutcomeMessage, c.text);
    EXPECT_THAT(ctl.Last().Detail, ::testing::HasSubstr(c.detail));
    EXPECT_EQ(ctl.Content(kZoneList), replaced ? std::string(timezone::CarriedList()) : listBefore);
    EXPECT_EQ(ctl.Content(kZoneArchive), kFirmwareArchive);
    // No kept copies at all, since nothing got past the preflight.
    for (const std::string& f : kFiles) EXPECT_FALSE(ctl.Exists(f + ".kelva-prev")) << f;
    EXPECT_TRUE(ctl.NoNewLeft());
    // The fresh lock belongs to the other PC and must stay. In every other case the job's own lock
    // must be gone.
    if (std::string(c.name) != "a fresh lock of another PC") {
      EXPECT_FALSE(ctl.Exists(kLockPath));
    }
  }
}

TEST(InstallTimezoneList, BackupAndCopyFailuresChangeNothing) {
  struct Case {
    const char* name;
    std::string op, path, step, text;
  };
  const Case cases[] = {
      {"the archive cannot be read", "readwhole", kZoneArchive, "backup",
       "Could not read /usr/share/zoneinfo/zoneinfo.tar.bz2 to back it up. Nothing was changed."},
      {"a copy cannot be saved", "write", kZoneAll + std::string(".kelva-prev"), "backup",
       "Could not save the copy on the controller. Nothing was changed."},
      {"a new file cannot be written", "write", kZoneArchive + std::string(".kelva-new"), "apply",
       "Could not copy the new timezone files to the controller. Nothing was changed."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZoneController ctl;
    // Exactly one operation on one path fails with a full disk. Its message must come back as the
    // Detail unchanged.
    ctl.dev.FailWith = [&](const std::string& op, const std::string& path) {
      return op == c.op && path == c.path ? base::Error("No space left on device") : base::Error();
    };
    EXPECT_EQ(ctl.Install(), "unchanged");
    EXPECT_EQ(ctl.Last().Step, c.step);
    EXPECT_EQ(ctl.Last().OutcomeMessage, c.text);
    EXPECT_EQ(ctl.Last().Detail, "No space left on device");
    EXPECT_TRUE(ctl.Untouched());
    EXPECT_TRUE(ctl.NoNewLeft());
    EXPECT_FALSE(ctl.Exists(kLockPath));
    // No move ran in any case. That includes the apply case, because every staging write comes
    // before the first move.
    for (const std::string& f : kFiles) EXPECT_EQ(ctl.Count("run " + zoneMoveCommand(f)), 0);
  }
}

TEST(InstallTimezoneList, AFailedMovePutsBackOnlyWhatWasMoved) {
  {
    SCOPED_TRACE("the second move fails");
    ZoneController ctl;
    // allzones' first move fails after zoneinfos has moved, so only zoneinfos needs putting back.
    ctl.failMove[kZoneAll] = {1, ZoneController::MoveFault::kFails};
    EXPECT_EQ(ctl.Install(), "restored");
    EXPECT_EQ(ctl.Last().Step, "apply");
    // State is ok because putting back worked. "restored" is an outcome, not an error.
    EXPECT_EQ(ctl.Last().State, "ok");
    EXPECT_EQ(ctl.Last().OutcomeMessage,
              "The new timezone files could not be put in place, so the controller was put back as it was.");
    EXPECT_EQ(ctl.Last().Detail, "Process exited with status 1 mv: cannot move: Read-only file system");
    EXPECT_TRUE(ctl.Untouched());
    EXPECT_TRUE(ctl.NoNewLeft());
    EXPECT_TRUE(ctl.NeverWrittenInPlace());
    // zoneinfos moved in, and back; the others were never put in place.
    EXPECT_EQ(ctl.Count("write /usr/share/zoneinfo/zoneinfos.kelva-new"), 2);
    EXPECT_EQ(ctl.Count("write /usr/share/zoneinfo/allzones.kelva-new"), 1);
    EXPECT_EQ(ctl.Count("write /usr/share/zoneinfo/zoneinfo.tar.bz2.kelva-new"), 1);
    EXPECT_EQ(ctl.Count("run " + zoneMoveCommand(kZoneArchive)), 0);
    EXPECT_EQ(ctl.Content(kZoneList + std::string(".kelva-prev")), kFirmwareList);
    EXPECT_FALSE(ctl.Exists(kLockPath));
  }
  {
    SCOPED_TRACE("the archive's move runs out of time having moved it");
    ZoneController ctl;
    // The archive is really moved, but the job sees a timeout. TimedOut adds it to the moved
    // files, so it is written back as well.
    ctl.failMove[kZoneArchive] = {1, ZoneController::MoveFault::kTimesOutHavingMoved};
    EXPECT_EQ(ctl.Install(), "restored");
    EXPECT_EQ(ctl.Last().Step, "apply");
    EXPECT_TRUE(ctl.Untouched()) << "the archive that was moved after all is written back too";
    EXPECT_TRUE(ctl.NoNewLeft());
  }
  {
    SCOPED_TRACE("putting back fails as well");
    ZoneController ctl;
    // The archive's first move fails. Then allzones' second move, which is its restore, fails too,
    // so the restore cannot finish.
    ctl.failMove[kZoneArchive] = {1, ZoneController::MoveFault::kFails};
    ctl.failMove[kZoneAll] = {2, ZoneController::MoveFault::kFails};
    EXPECT_EQ(ctl.Install(), "restore_failed");
    EXPECT_EQ(ctl.Last().Step, "apply");
    EXPECT_EQ(ctl.Last().State, "error");
    EXPECT_EQ(ctl.Last().OutcomeMessage,
              "The new timezone files could not be put in place, and the previous ones could not all be put "
              "back. The previous files are on it as /usr/share/zoneinfo/zoneinfos.kelva-prev and the two "
              "beside it.");
    // The restore's error follows the move's error in the detail.
    EXPECT_THAT(ctl.Last().Detail, ::testing::HasSubstr("; putting back: Process exited with status 1"));
    // The one that could be put back is; the copies stay.
    EXPECT_EQ(ctl.Content(kZoneList), kFirmwareList);
    EXPECT_EQ(ctl.Content(kZoneAll + std::string(".kelva-prev")), kFirmwareAll);
    EXPECT_FALSE(ctl.Exists(kLockPath));
  }
}

TEST(InstallTimezoneList, ACheckThatFailsPutsAllThreeBack) {
  const int carried = timezone::CarriedCount();
  struct Case {
    const char* name;
    RunResult answer;
    std::string detail;
  };
  // One zone short means the offered count is below the carried count. The detail quotes the
  // tool's output, so only its start is compared.
  const Case cases[] = {
      {"one zone short", RunResult{Quoted(carried - 1) + "\n", {}},
       "the clock tool offers " + std::to_string(carried - 1) + " of the " + std::to_string(carried) + " zones: [\"Zone/0\""},
      {"the tool fails", RunResult{"segfault\n", base::Error("Process exited with status 139")},
       "Process exited with status 139 segfault"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZoneController ctl;
    // The preflight still sees the real listing; only the check gets this answer.
    ctl.toolAnswer = c.answer;
    EXPECT_EQ(ctl.Install(), "restored");
    EXPECT_EQ(ctl.Last().Step, "check");
    EXPECT_EQ(ctl.Last().State, "ok");
    EXPECT_EQ(ctl.Last().OutcomeMessage,
              "WBM did not offer every timezone afterwards, so the controller was put back as it was.");
    EXPECT_THAT(ctl.Last().Detail, ::testing::StartsWith(c.detail));
    EXPECT_TRUE(ctl.Untouched());
    EXPECT_TRUE(ctl.NoNewLeft());
    // Restores also go through staging files and moves.
    EXPECT_TRUE(ctl.NeverWrittenInPlace());
    EXPECT_EQ(ctl.Content(kZoneArchive + std::string(".kelva-prev")), kFirmwareArchive);
    EXPECT_FALSE(ctl.Exists(kLockPath));
  }
  {
    SCOPED_TRACE("a check that fails and cannot be undone");
    ZoneController ctl;
    // Three names fail the check, and zoneinfos' second move, its restore, fails.
    ctl.toolAnswer = RunResult{Quoted(3), {}};
    ctl.failMove[kZoneList] = {2, ZoneController::MoveFault::kFails};
    EXPECT_EQ(ctl.Install(), "restore_failed");
    EXPECT_EQ(ctl.Last().Step, "check");
    EXPECT_EQ(ctl.Last().State, "error");
    EXPECT_EQ(ctl.Last().OutcomeMessage,
              "WBM did not accept the new list and the controller could not be put back. The previous files "
              "are on it as /usr/share/zoneinfo/zoneinfos.kelva-prev and the two beside it.");
    // The other two are back all the same.
    EXPECT_EQ(ctl.Content(kZoneAll), kFirmwareAll);
    EXPECT_EQ(ctl.Content(kZoneArchive), kFirmwareArchive);
    EXPECT_EQ(ctl.Content(kZoneList + std::string(".kelva-prev")), kFirmwareList);
  }
}

TEST(InstallTimezoneList, TheAddedCountIsTheDifference) {
  // A controller that listed more names than the updater ships (some of its
  // own) offers fewer afterwards: no negative count.
  ZoneController ctl;
  std::string list;
  // The 700 own names set the old count to 700. The expected message, with no number, needs
  // offered less 700 to be at most zero.
  for (int i = 0; i < 700; ++i) list += "Own/Zone" + std::to_string(i) + " X0 Own/Zone" + std::to_string(i) + "\n";
  ctl.dev.files.AddFile(kZoneList, list);
  EXPECT_EQ(ctl.Install(), "success");
  EXPECT_EQ(ctl.Last().OutcomeMessage, "The full timezone list is installed. WBM now offers " +
                                           std::to_string(timezone::CarriedCount()) +
                                           ", including Central Asia and Central and South America.");
}

TEST(OfferedZones, CountsTheArrayElseTheQuotes) {
  EXPECT_EQ(offeredZones("[\"Europe/Berlin\",\"Asia/Tokyo\"]\n"), 2);
  EXPECT_EQ(offeredZones("[]"), 0);
  // A name holding an escaped quote is one zone in the array.
  EXPECT_EQ(offeredZones(R"(["Odd\"Zone", "Asia/Tokyo"])"), 2);
  // Not JSON (a warning before it, a cut answer): quotes over two.
  EXPECT_EQ(offeredZones("warning: old\n[\"Europe/Berlin\",\"Asia/Tokyo\"]"), 2);
  // The cut answer has three quotes, and integer division gives 1.
  EXPECT_EQ(offeredZones("[\"Europe/Berlin\",\"Asi"), 1);
  EXPECT_EQ(offeredZones(""), 0);
  // Two quotes give 1, whatever the parse makes of the bytes between them.
  EXPECT_EQ(offeredZones(std::string("[\"\xff\xfe\"]")), 1);
}

TEST(RestoreZones, WritesEachThroughItsNewFileAndGoesOnAfterAFailure) {
  ZoneController ctl;
  ctl.dev.files.AddFile(kZoneList, "new list");
  ctl.dev.files.AddFile(kZoneAll, "new list");
  // zoneinfos' first move fails. allzones is still written back, and the sync still runs last.
  ctl.failMove[kZoneList] = {1, ZoneController::MoveFault::kFails};
  base::Error err = restoreZones(ctl.dev, {{kZoneList, kFirmwareList}, {kZoneAll, kFirmwareAll}},
                                 {kZoneList, kZoneAll});
  EXPECT_EQ(err.message(), "Process exited with status 1 mv: cannot move: Read-only file system");
  // The failed move leaves zoneinfos with the content it had before the call.
  EXPECT_EQ(ctl.Content(kZoneList), "new list");
  EXPECT_EQ(ctl.Content(kZoneAll), kFirmwareAll);
  EXPECT_EQ(*ctl.dev.files.ModeOf(kZoneAll) & 0777, 0644u);
  EXPECT_EQ(ctl.dev.calls.back(), "run /bin/sync");
  EXPECT_TRUE(ctl.NeverWrittenInPlace());
}

}  // namespace
}  // namespace kelva::configure
