// The clock sync and the timezone list install through the browser shell,
// as the front end starts them: the real kelva-updater-web inside the
// simulated PC's network, StartClockSync and StartTimezoneListInstall over
// /api/call, their events from /api/events, against the controllers of
// sim/scenarios/config (the skewed one an hour behind, the firmware's
// 44-zone list with a zone archive larger than 64 KiB, one whose list is
// already complete, a second PC). Each case puts back what it changed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <map>
#include <thread>

#include "app/web/testing/shell_client.h"
#include "internal/base/crypto.h"
#include "internal/timezone/timezone.h"
#include "sim/testing/plant.h"

namespace kelva::app {
namespace {

using model::Json;
using testing::ShellClient;

constexpr char kChannel[] = "config:progress";
constexpr char kBusy[] = "A configuration change is running.";
const char* const kZoneFiles[] = {"zoneinfos", "allzones", "zoneinfo.tar.bz2"};

std::string Trim(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  return s;
}

std::string Out(const std::string& controller, const std::string& sh) {
  plant::Ran r = plant::Exec(controller, sh);
  EXPECT_EQ(r.code, 0) << sh << "\n" << r.out;
  return Trim(r.out);
}

void Fault(const std::string& controller, const std::string& args) {
  plant::Ran r = plant::Fault(controller, args);
  ASSERT_EQ(r.code, 0) << args << "\n" << r.out;
}

class ClockAndZones : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { shell_ = new ShellClient(KELVA_UPDATER_WEB); }
  static void TearDownTestSuite() {
    delete shell_;
    shell_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(shell_->ok()) << shell_->problem(); }
  void TearDown() override {
    for (auto it = faults_.rbegin(); it != faults_.rend(); ++it) plant::Fault(it->first, it->second);
  }

  // Puts `undo` (a fault) in place at the end of the case, whatever happens.
  void Undo(const std::string& controller, const std::string& undo) { faults_.emplace_back(controller, undo); }

  static void SignIn(ShellClient& shell, const std::string& controller) {
    EXPECT_EQ(shell.Call("SignIn", {plant::Address(controller), plant::RootPassword(controller)})["status"], "kelva");
  }

  // Runs a job to its end: its events, the last one carrying the outcome.
  static std::vector<Json> Run(ShellClient& shell, const std::string& start, const std::string& controller) {
    const size_t from = shell.Events(kChannel).size();
    EXPECT_EQ(shell.StartJob(start, {plant::Address(controller)}, kBusy), "");
    shell.WaitOutcome(kChannel, from);
    auto all = shell.Events(kChannel);
    return std::vector<Json>(all.begin() + std::min(from, all.size()), all.end());
  }

  static ShellClient* shell_;
  std::vector<std::pair<std::string, std::string>> faults_;
};
ShellClient* ClockAndZones::shell_ = nullptr;

// --- clock

class ClockSync : public ClockAndZones {
 protected:
  void SetUp() override {
    ClockAndZones::SetUp();
    // Half a minute past the hour, so that a second boundary between the
    // PC's reading and the controller's cannot change the minutes said.
    // lighttpd restarts itself on a forward clock step and, running as
    // www-data, cannot read its key again: it is started again last, after
    // the clock is put back, for the cases after this one.
    Undo("skewed", "web restart");
    Fault("skewed", "clock -3630");
    Undo("skewed", "clock -3600");
    SignIn(*shell_, "skewed");
  }
};

TEST_F(ClockSync, SetsTheSkewedControllerFromThisPC) {
  std::vector<Json> events = Run(*shell_, "StartClockSync", "skewed");
  ASSERT_GE(events.size(), 6u);
  EXPECT_EQ(events[0]["message"], "Reading the controller clock");
  EXPECT_EQ(events[1], (Json{{"step", "preflight"}, {"state", "ok"},
                             {"message", "Controller is 60 minutes behind this PC"}, {"percent", 0}}));
  const Json& last = events.back();
  EXPECT_EQ(last["step"], "check");
  EXPECT_EQ(last["outcome"], "success");
  EXPECT_EQ(last["outcomeMessage"],
            "The controller clock now matches this PC. It was 60 minutes behind it. The timezone and the "
            "irrigation schedules are unchanged.");
  const long long now = std::time(nullptr);
  const long long controller = std::stoll(Out("skewed", "date -u +%s"));
  EXPECT_LE(std::llabs(controller - now), 2) << "controller " << controller << ", PC " << now;
  // The zone the controller runs in is not touched.
  EXPECT_EQ(Out("skewed", "cat /etc/TZ"), "UTC");
}

TEST_F(ClockSync, AToolThatDoesNothingAndADateThatSaysNothing) {
  {
    SCOPED_TRACE("config_clock answers and does nothing");
    Fault("skewed", "command /etc/config-tools/config_clock noop .");
    std::vector<Json> events = Run(*shell_, "StartClockSync", "skewed");
    plant::Fault("skewed", "command /etc/config-tools/config_clock clear");
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["step"], "check");
    EXPECT_EQ(events.back()["outcome"], "changed");
    EXPECT_EQ(events.back()["outcomeMessage"],
              "The clock was set and is now 60 minutes behind this PC, which is further off than it should be. "
              "Something on the controller may be setting it as well.");
  }
  {
    SCOPED_TRACE("date prints nothing");
    Fault("skewed", "command date noop '^-u \\+%s$'");
    Undo("skewed", "command date clear");
    std::vector<Json> events = Run(*shell_, "StartClockSync", "skewed");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events.back()["step"], "preflight");
    EXPECT_EQ(events.back()["outcome"], "unchanged");
    EXPECT_EQ(events.back()["outcomeMessage"],
              "The controller clock could not be read, so there is nothing to compare against. Nothing was "
              "changed.");
    EXPECT_EQ(events.back()["detail"], "the controller answered  instead of a time");
  }
}

// --- timezone list

class ZoneInstall : public ClockAndZones {
 protected:
  static constexpr char kKept[] = "/tmp/kelva-zone-test";

  void SetUp() override {
    ClockAndZones::SetUp();
    // The firmware's files, to put back afterwards (a run that died before
    // putting them back left them here).
    Out("std", std::string("if [ -d ") + kKept + " ]; then " + PutBack() + "; fi; mkdir -p " + kKept +
                   " && cd /usr/share/zoneinfo && cp -p zoneinfos allzones zoneinfo.tar.bz2 " + kKept);
    before_ = Sums("std");
    SignIn(*shell_, "std");
  }
  void TearDown() override {
    ClockAndZones::TearDown();
    Out("std", PutBack() + " && rm -rf " + kKept);
  }
  static std::string PutBack() {
    return std::string("cp -p ") + kKept + "/* /usr/share/zoneinfo/ && rm -f /usr/share/zoneinfo/*.kelva-prev "
                                           "/usr/share/zoneinfo/*.kelva-new";
  }

  // SHA-256 of each file in /usr/share/zoneinfo with this suffix.
  static std::map<std::string, std::string> Sums(const std::string& controller, const std::string& suffix = "") {
    std::map<std::string, std::string> sums;
    for (const char* f : kZoneFiles) {
      sums[f] = Out(controller, std::string("sha256sum /usr/share/zoneinfo/") + f + suffix + " | cut -c1-64");
    }
    return sums;
  }
  static std::string Left(const std::string& controller) {
    return Out(controller, "ls /usr/share/zoneinfo | grep kelva-new; ls /etc/lighttpd/kelva 2>/dev/null | grep lock; true");
  }

  std::map<std::string, std::string> before_;
};

TEST_F(ZoneInstall, InstallsTheCarriedListAndASecondRunFindsNothingToDo) {
  // The firmware's archive is larger than one 64 KiB read.
  ASSERT_GT(std::stoll(Out("std", "stat -c %s /usr/share/zoneinfo/zoneinfo.tar.bz2")), 65536);
  const int had = timezone::Missing(Out("std", "cat /usr/share/zoneinfo/zoneinfos") + "\n").Count;
  EXPECT_EQ(had, 44);
  const int carried = timezone::CarriedCount();

  std::vector<Json> events = Run(*shell_, "StartTimezoneListInstall", "std");
  ASSERT_FALSE(events.empty());
  std::vector<std::string> steps;
  for (const Json& e : events) steps.push_back(e["step"].get<std::string>() + " " + e["state"].get<std::string>());
  EXPECT_THAT(steps, ::testing::ElementsAre("preflight running", "preflight ok", "backup running", "backup ok",
                                            "apply running", "apply ok", "check running", "check ok"));
  EXPECT_EQ(events[3]["backup"], "/usr/share/zoneinfo/zoneinfos.kelva-prev");
  EXPECT_EQ(events.back()["outcome"], "success");
  EXPECT_EQ(events.back()["outcomeMessage"],
            std::to_string(carried - had) + " timezones added. WBM now offers " + std::to_string(carried) +
                ", including Central Asia and Central and South America.");

  const std::string list = base::Sha256Hex(timezone::CarriedList());
  EXPECT_EQ(Sums("std"), (std::map<std::string, std::string>{
                             {"zoneinfos", list}, {"allzones", list},
                             {"zoneinfo.tar.bz2", base::Sha256Hex(timezone::CarriedArchive())}}));
  EXPECT_EQ(Sums("std", ".kelva-prev"), before_);
  EXPECT_EQ(Out("std", "stat -c %a /usr/share/zoneinfo/zoneinfos /usr/share/zoneinfo/zoneinfo.tar.bz2.kelva-prev"),
            "644\n644");
  EXPECT_EQ(Left("std"), "");
  // WBM's own tool now lists every carried zone.
  EXPECT_EQ(Json::parse(Out("std", "/etc/config-tools/get_clock_data timezone-strings-json")).size(), size_t(carried));

  events = Run(*shell_, "StartTimezoneListInstall", "std");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events.back()["step"], "preflight");
  EXPECT_EQ(events.back()["outcome"], "unchanged");
  EXPECT_EQ(events.back()["outcomeMessage"],
            "The controller already offers every timezone the updater ships. Nothing was changed.");
}

TEST_F(ZoneInstall, ACheckThatFailsPutsAllThreeFilesBackWhole) {
  // The clock tool answers, but lists nothing once the new files are in.
  Fault("std", "command /etc/config-tools/get_clock_data noop .");
  Undo("std", "command /etc/config-tools/get_clock_data clear");
  std::vector<Json> events = Run(*shell_, "StartTimezoneListInstall", "std");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["step"], "check");
  EXPECT_EQ(events.back()["state"], "ok");
  EXPECT_EQ(events.back()["outcome"], "restored");
  EXPECT_EQ(events.back()["outcomeMessage"],
            "WBM did not offer every timezone afterwards, so the controller was put back as it was.");
  EXPECT_EQ(Sums("std"), before_) << "byte for byte, the archive over 64 KiB included";
  EXPECT_EQ(Sums("std", ".kelva-prev"), before_);
  EXPECT_EQ(Left("std"), "");
}

TEST_F(ZoneInstall, AFailedMoveOfTheArchivePutsBackOnlyWhatWasMoved) {
  const std::string archiveBefore = Out("std", "stat -c '%i %Y' /usr/share/zoneinfo/zoneinfo.tar.bz2");
  const std::string listBefore = Out("std", "stat -c '%i' /usr/share/zoneinfo/zoneinfos");
  Fault("std", "command mv fail 'zoneinfo\\.tar\\.bz2\\.kelva-new'");
  Undo("std", "command mv clear");
  std::vector<Json> events = Run(*shell_, "StartTimezoneListInstall", "std");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["step"], "apply");
  EXPECT_EQ(events.back()["state"], "ok");
  EXPECT_EQ(events.back()["outcome"], "restored");
  EXPECT_EQ(events.back()["outcomeMessage"],
            "The new timezone files could not be put in place, so the controller was put back as it was.");
  EXPECT_THAT(events.back().value("detail", ""), ::testing::HasSubstr("simulated failure"));
  EXPECT_EQ(Sums("std"), before_);
  // The archive never moved; the list was moved in and back.
  EXPECT_EQ(Out("std", "stat -c '%i %Y' /usr/share/zoneinfo/zoneinfo.tar.bz2"), archiveBefore);
  EXPECT_NE(Out("std", "stat -c '%i' /usr/share/zoneinfo/zoneinfos"), listBefore);
  EXPECT_EQ(Left("std"), "");
}

TEST_F(ZoneInstall, TwoPCsAtOnceOneRunsTheOtherChangesNothing) {
  ShellClient second(KELVA_UPDATER_WEB, {KELVA_SIM_TOOL, "--plant", plant::Name(), "pc", "--second", "--"});
  ASSERT_TRUE(second.ok()) << second.problem();
  SignIn(second, "std");
  Json outcomes[2];
  std::thread other([&] { outcomes[1] = Run(second, "StartTimezoneListInstall", "std").back(); });
  outcomes[0] = Run(*shell_, "StartTimezoneListInstall", "std").back();
  other.join();
  std::multiset<std::string> got{outcomes[0]["outcome"], outcomes[1]["outcome"]};
  EXPECT_EQ(got, (std::multiset<std::string>{"success", "unchanged"}));
  const Json& refused = outcomes[0]["outcome"] == "unchanged" ? outcomes[0] : outcomes[1];
  EXPECT_EQ(refused["step"], "preflight");
  // Refused at the lock, or, when it got there after the other had ended,
  // by the list it read again under the lock or at its start.
  EXPECT_THAT(refused["outcomeMessage"].get<std::string>(),
              ::testing::AnyOf("Another change is running on this controller. Nothing was changed.",
                               "The controller's timezone list changed while this change was starting, perhaps "
                               "from another PC. Nothing was changed.",
                               "The controller already offers every timezone the updater ships. Nothing was "
                               "changed."));
  EXPECT_EQ(Sums("std", ".kelva-prev"), before_);
  EXPECT_EQ(Left("std"), "");
}

TEST_F(ZoneInstall, AControllerWithTheWholeListStopsInThePreflight) {
  SignIn(*shell_, "tzfull");
  const std::string look = "cd /usr/share/zoneinfo && sha256sum zoneinfos allzones zoneinfo.tar.bz2 && ls | grep kelva; true";
  const std::string sums = Out("tzfull", look);
  std::vector<Json> events = Run(*shell_, "StartTimezoneListInstall", "tzfull");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events.back()["outcome"], "unchanged");
  EXPECT_EQ(events.back()["outcomeMessage"],
            "The controller already offers every timezone the updater ships. Nothing was changed.");
  EXPECT_EQ(Out("tzfull", look), sums);
}

}  // namespace
}  // namespace kelva::app
