/*
 * Checks HealthFindings, HealthActions and the wording helpers against a baseline controller
 * reading. Each test copies Healthy(), which raises only the unconditional log window finding, and
 * changes just the fields under test. Findings are then looked up by id with Find, or their whole
 * id sequence is compared through Ids. Boundary values sit on each side of every threshold, and
 * the order tests pin down the stable severity sort.
 */
#include "internal/configure/health_findings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <optional>

namespace kelva::configure {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Fixed current time for every call, so the stale-log ages below are measured from it.
const auto kNow = std::chrono::system_clock::time_point(std::chrono::seconds(1797364104));  // 2026-12-15 19:48:24

// A controller with nothing to report but the log window.
model::HealthStatus Healthy() {
  // All counts are positive, Usable equals Configured, the skew is 2 seconds, the zone list is
  // full and 40 MiB are free, so only the log window finding is raised.
  return model::HealthStatus{
      .Host = "10.213.7.11",
      .Process = {.State = "running", .PID = 812, .Command = "/usr/bin/cropctlbasic", .UpSecs = 60, .Source = "proc"},
      .Program = {.Path = "/usr/bin/cropctlbasic", .Size = 1, .Modified = "2026-12-01", .Version = "15.0.1"},
      .Autostart = {.State = "present", .Path = "/etc/init.d/runtime", .Sudo = "present"},
      .Counts = {.Digital = 24, .AnalogOut = 2, .AnalogIn = 2, .Configured = 5, .Usable = 5, .Logged = 9,
                 .LastEvent = "2026-12-15 19:40:00", .DanglingImmersion = 0, .DanglingVentilation = 0,
                 .DanglingRunCondition = 0},
      .Databases = {{.Name = "Configuration", .Path = "/var/www/KELVA/test.db", .Size = 1, .Check = "ok"},
                    {.Name = "Logging", .Path = "/var/www/KELVA/log.db", .Size = 1, .Check = "ok"}},
      .Clock = {.SkewSecs = 2, .Known = true, .ZoneCount = 597, .ZonesMissing = 0},
      .FreeBytes = 40 << 20,
      .SQLite = "ok",
  };
}

// Ids in result order, for asserting the sorted sequence.
std::vector<std::string> Ids(const std::vector<model::Finding>& fs) {
  std::vector<std::string> ids;
  for (const auto& f : fs) ids.push_back(f.ID);
  return ids;
}

// A copy: the findings are often a temporary.
std::optional<model::Finding> Find(const std::vector<model::Finding>& fs, const std::string& id) {
  for (const auto& f : fs) {
    if (f.ID == id) return f;
  }
  return std::nullopt;
}

TEST(HealthFindings, HealthyControllerHasOnlyTheLogWindow) {
  auto fs = HealthFindings(kNow, Healthy());
  ASSERT_EQ(fs.size(), 1u);
  EXPECT_EQ(fs[0].ID, "log-window-short");
  EXPECT_EQ(fs[0].Severity, "info");
  EXPECT_EQ(fs[0].Category, "control");
}

TEST(HealthFindings, NoneForAnUnreadRecord) {
  // An Error alone, and an empty SQLite alone, each suppress every finding. The failed reading
  // also blocks both actions with the SSH reason.
  model::HealthStatus failed{.Host = "h", .Error = "No response", .SQLite = ""};
  EXPECT_TRUE(HealthFindings(kNow, failed).empty());
  model::HealthStatus unread = Healthy();
  unread.SQLite = "";
  EXPECT_TRUE(HealthFindings(kNow, unread).empty());
  for (const auto& a : HealthActions(failed)) {
    EXPECT_FALSE(a.Available);
    EXPECT_EQ(a.Reason, "The controller could not be read over SSH.");
  }
}

TEST(HealthFindings, BusTakenComesFirstWithOwnerAndPid) {
  model::HealthStatus h = Healthy();
  // Stopped with a bus owner. Program is cleared so that runtime-missing also appears, yet the bus
  // finding still sorts first as the earliest high one.
  h.Process = {.State = "stopped", .BusOwner = "plclinux_rt", .BusPID = 812, .Source = "proc"};
  h.Program = {};
  auto fs = HealthFindings(kNow, h);
  ASSERT_FALSE(fs.empty());
  EXPECT_EQ(fs[0].ID, "runtime-kbus-taken");
  EXPECT_EQ(fs[0].Title, "The WAGO PLC runtime holds the terminal bus");
  EXPECT_THAT(fs[0].Advice, HasSubstr("plclinux_rt is running as process 812. On a PFC200"));
  EXPECT_EQ(Find(fs, "runtime-stopped"), std::nullopt);
  EXPECT_NE(Find(fs, "runtime-missing"), std::nullopt);
}

TEST(HealthFindings, ClockOffsetThresholdsAndFix) {
  const struct {
    int64_t skew;
    std::string title;  // empty: no finding
  } cases[] = {
      {-299, ""},
      {300, ""},
      {-301, "The controller clock is 5 minutes behind this PC"},
      {7200, "The controller clock is 2 hours ahead of this PC"},
      {400, "The controller clock is 6 minutes ahead of this PC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.skew);
    model::HealthStatus h = Healthy();
    h.Clock.SkewSecs = c.skew;
    std::optional<model::Finding> f = Find(HealthFindings(kNow, h), "clock-off");
    if (c.title.empty()) {
      EXPECT_EQ(f, std::nullopt);
      continue;
    }
    ASSERT_NE(f, std::nullopt);
    EXPECT_EQ(f->Title, c.title);
    EXPECT_EQ(f->Severity, "medium");
    EXPECT_EQ(f->Fix, "clock-sync");
    EXPECT_EQ(f->FixBlocked, "");
  }
}

TEST(HealthFindings, StaleLogWithRoughAge) {
  const struct {
    std::chrono::seconds ago;
    std::string title;
  } cases[] = {
      {26h, ""},
      {26h + 1s, "No valve movement has been logged for 26 hours"},
      {30h, "No valve movement has been logged for 30 hours"},
      {72h, "No valve movement has been logged for 3 days"},
  };
  for (const auto& c : cases) {
    model::HealthStatus h = Healthy();
    // LastEvent is written as UTC in exactly the layout ParseUTC accepts, at the given age before
    // kNow. 26h is exactly the limit and raises nothing. 26h plus 1s is over it and truncates to
    // 26 hours. 72h is past 48 hours and becomes 3 days.
    std::time_t t = std::chrono::system_clock::to_time_t(kNow - c.ago);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", std::gmtime(&t));
    h.Counts.LastEvent = buf;
    SCOPED_TRACE(h.Counts.LastEvent);
    std::optional<model::Finding> f = Find(HealthFindings(kNow, h), "runtime-log-stale");
    EXPECT_EQ(f ? f->Title : "", c.title);
    // The same old event with the program stopped must not raise the stale finding.
    h.Process.State = "stopped";
    EXPECT_EQ(Find(HealthFindings(kNow, h), "runtime-log-stale"), std::nullopt) << "only while running";
  }
  model::HealthStatus h = Healthy();
  // Wrong layout, so ParseUTC fails and no stale finding follows.
  h.Counts.LastEvent = "15.12.2020 10:00";
  EXPECT_EQ(Find(HealthFindings(kNow, h), "runtime-log-stale"), std::nullopt) << "an unreadable time says nothing";
}

TEST(HealthFindings, JoinFindingsWithTheDanglingDetail) {
  model::HealthStatus h = Healthy();
  // 3 of 5 usable gives the partial finding with a gap of 2. Only the ventilation count is
  // positive, so only it appears in the detail.
  h.Counts.Configured = 5;
  h.Counts.Usable = 3;
  h.Counts.DanglingVentilation = 2;
  std::optional<model::Finding> f = Find(HealthFindings(kNow, h), "cp-join-partial");
  ASSERT_NE(f, std::nullopt);
  EXPECT_EQ(f->Title, "2 of 5 control points cannot be driven");
  EXPECT_EQ(f->Advice,
            "Those control points do not resolve to an address and five run conditions, so the control program "
            "skips them. Of the configured points, 2 have no ventilation address. Assign these again in the "
            "KELVA pages once the addresses are back.");

  // Usable 0 turns it into cp-join-empty, which excludes the partial finding. All three positive
  // counts are then listed in their fixed order.
  h.Counts.Usable = 0;
  h.Counts.DanglingImmersion = 1;
  h.Counts.DanglingRunCondition = 4;
  auto fs = HealthFindings(kNow, h);
  f = Find(fs, "cp-join-empty");
  ASSERT_NE(f, std::nullopt);
  EXPECT_EQ(f->Title, "None of the 5 control points can be driven");
  EXPECT_THAT(f->Advice, HasSubstr("Of the configured points, 1 have no immersion address, 2 have no ventilation "
                                   "address, 4 have no run condition. Assign"));
  EXPECT_EQ(Find(fs, "cp-join-partial"), std::nullopt);

  // Negative dangling counts are not listed, so the generic sentence follows.
  h.Counts.DanglingImmersion = h.Counts.DanglingVentilation = h.Counts.DanglingRunCondition = -1;
  EXPECT_THAT(Find(HealthFindings(kNow, h), "cp-join-empty")->Advice,
              HasSubstr("drives nothing. Assign an address and a run condition to each control point in the KELVA "
                        "pages."));
  // With Usable unknown, neither join finding is raised.
  h.Counts.Usable = -1;
  EXPECT_EQ(Find(HealthFindings(kNow, h), "cp-join-empty"), std::nullopt) << "an unknown count says nothing";
}

TEST(HealthFindings, IoDatabasesDiskAndTheirOrder) {
  model::HealthStatus h = Healthy();
  // All module counts are zero while running, which gives the scanned-empty finding. 20 MiB free
  // lies between the two disk thresholds.
  h.Counts.Digital = h.Counts.AnalogOut = h.Counts.AnalogIn = 0;
  h.Databases[0].Journal = {"-wal", "-shm"};
  h.Databases[1].Check = "failed";
  h.Databases[1].CheckDetail = "";
  h.FreeBytes = 20 << 20;
  auto fs = HealthFindings(kNow, h);
  // High ones first in table order, then the medium ones that were made before them.
  EXPECT_EQ(Ids(fs), (std::vector<std::string>{"runtime-io-scanned-empty", "db-check-failed", "db-journal-left",
                                                "disk-low", "log-window-short"}));
  EXPECT_EQ(fs[1].Title, "Logging database failed its integrity check");
  // The empty CheckDetail leaves the double space.
  EXPECT_EQ(fs[1].Advice,
            "/var/www/KELVA/log.db is damaged.  Contact KELVA before changing anything on this controller.");
  EXPECT_EQ(fs[2].Title, "Configuration database has a leftover -wal and -shm file");

  // Stopping the program switches the I/O wording. One byte under 8 MiB crosses into critical,
  // which replaces disk-low.
  h.Process.State = "stopped";
  h.FreeBytes = (8 << 20) - 1;
  fs = HealthFindings(kNow, h);
  EXPECT_NE(Find(fs, "runtime-io-empty"), std::nullopt);
  EXPECT_EQ(Find(fs, "runtime-io-scanned-empty"), std::nullopt);
  EXPECT_NE(Find(fs, "disk-critical"), std::nullopt);
  EXPECT_EQ(Find(fs, "disk-low"), std::nullopt);
  // Unknown free space raises no disk finding.
  h.FreeBytes = -1;
  EXPECT_EQ(Find(HealthFindings(kNow, h), "disk-critical"), std::nullopt);
}

TEST(HealthFindings, ProcessAutostartAndSqlite) {
  model::HealthStatus h = Healthy();
  h.Process.Deleted = true;
  h.Autostart.Sudo = "missing";
  h.SQLite = "missing";
  auto fs = HealthFindings(kNow, h);
  // autostart-broken (high) leads, then runtime-replaced (medium), then the two info findings in
  // the order PlatformFindings appends them.
  EXPECT_EQ(Ids(fs), (std::vector<std::string>{"autostart-broken", "runtime-replaced", "sqlite-missing",
                                                "log-window-short"}));
  EXPECT_EQ(fs[0].Advice,
            "/etc/init.d/runtime starts the control program through sudo, and sudo is not on this controller, so "
            "the launcher silently does nothing at boot. Contact KELVA.");
  h = Healthy();
  // Process is replaced whole, so Deleted and the bus fields are back to defaults. State unknown
  // adds only an info finding.
  h.Process = {.State = "unknown"};
  h.Autostart.State = "missing";
  fs = HealthFindings(kNow, h);
  EXPECT_EQ(Ids(fs), (std::vector<std::string>{"autostart-missing", "runtime-unknown", "log-window-short"}));
}

TEST(HealthFindings, ShortZoneListAndItsAction) {
  model::HealthStatus h = Healthy();
  // 44 offered and 553 missing: the title quotes both numbers, the advice lists the three
  // examples, and the fix attaches because the zone action is available.
  h.Clock.ZoneCount = 44;
  h.Clock.ZonesMissing = 553;
  h.Clock.ZoneExamples = {"Asia/Tashkent", "America/Santiago", "Asia/Almaty"};
  std::optional<model::Finding> f = Find(HealthFindings(kNow, h), "tz-list-short");
  ASSERT_NE(f, std::nullopt);
  EXPECT_EQ(f->Title, "This controller offers 44 timezones, 553 fewer than it should");
  EXPECT_THAT(f->Advice, ::testing::StartsWith("Asia/Tashkent, America/Santiago and Asia/Almaty cannot be picked"));
  EXPECT_EQ(f->Fix, "tz-list-install");
  auto actions = HealthActions(h);
  ASSERT_EQ(actions.size(), 2u);
  // Both actions are available: the clock is known and the zone list is readable but short.
  EXPECT_EQ(actions[0], (model::Action{.ID = "clock-sync", .Label = "Set the clock from this PC", .Available = true}));
  EXPECT_EQ(actions[1],
            (model::Action{.ID = "tz-list-install", .Label = "Install the full timezone list", .Available = true}));
}

TEST(HealthActions, ReasonsWhenUnavailable) {
  model::HealthStatus h = Healthy();
  // Clearing Clock leaves it unknown with a ZoneCount of 0, so both actions carry their reasons.
  h.Clock = {};
  auto a = HealthActions(h);
  EXPECT_EQ(a[0].Reason, "The controller clock could not be read, so there is nothing to compare against.");
  EXPECT_EQ(a[1].Reason, "The controller's timezone list could not be read.");
  // A readable list with nothing missing gets the third reason.
  h.Clock.ZoneCount = 597;
  EXPECT_EQ(HealthActions(h)[1].Reason, "The controller already offers every timezone the updater ships.");
}

TEST(Words, OffsetAgeAndZones) {
  EXPECT_EQ(offsetWords(-301), "5 minutes behind");
  EXPECT_EQ(offsetWords(7200), "2 hours ahead of");
  // 7199 stays in minutes, 119 stays in seconds, -120 switches to minutes, and 0 is worded as
  // "ahead of".
  EXPECT_EQ(offsetWords(7199), "119 minutes ahead of");
  EXPECT_EQ(offsetWords(119), "119 seconds ahead of");
  EXPECT_EQ(offsetWords(-120), "2 minutes behind");
  EXPECT_EQ(offsetWords(0), "0 seconds ahead of");
  // Exactly 48h is still in hours and one second more is 2 days. 30h59m truncates to 30 hours.
  EXPECT_EQ(roughAge(48h), "48 hours");
  EXPECT_EQ(roughAge(48h + 1s), "2 days");
  EXPECT_EQ(roughAge(30h + 59min), "30 hours");
  EXPECT_EQ(zoneWords({}), "Some timezones");
  EXPECT_EQ(zoneWords({"A"}), "A");
  EXPECT_EQ(zoneWords({"A", "B"}), "A and B");
  EXPECT_EQ(zoneWords({"A", "B", "C"}), "A, B and C");
}

}  // namespace
}  // namespace kelva::configure
