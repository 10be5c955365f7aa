/*
 * Checks the JSON form of health records and runtime package records. It tests which keys a mostly
 * empty record still writes, that a filled record round-trips, and that missing or mistyped
 * numbers read back as unknown.
 */
#include "internal/model/health.h"

#include <gtest/gtest.h>

#include "internal/model/runtime.h"

namespace kelva::model {
namespace {

TEST(HealthJsonTest, EarlyFailureKeepsEveryAlwaysWrittenKey) {
  HealthStatus h{.Host = "10.0.0.5", .Error = "No response", .Detail = "dial tcp: i/o timeout"};
  // Only Host, Error and Detail are set; the zero counts must still appear as 0 so that the round
  // trip below reads them back as 0 and not -1.
  EXPECT_EQ(Json(h).dump(),
            R"({"host":"10.0.0.5","error":"No response","detail":"dial tcp: i/o timeout",)"
            R"("process":{"state":"","deleted":false},"program":{},"autostart":{"state":"","sudo":""},)"
            R"("counts":{"digital":0,"analogOut":0,"analogIn":0,"configured":0,"usable":0,"logged":0,)"
            R"("danglingImmersion":0,"danglingVentilation":0,"danglingRunCondition":0},)"
            R"("clock":{"skewSecs":0,"known":false},"freeBytes":0,"sqlite":"","sqliteReadonly":false})");
  EXPECT_EQ(Json(h).get<HealthStatus>(), h);
}

TEST(HealthJsonTest, FullReadingRoundTrips) {
  // Logged and DanglingRunCondition are -1 to show that unknown counts survive the round trip
  // alongside real zeros.
  HealthStatus h{
      .Host = "kelva-a",
      .Process = {.State = "running", .PID = 812, .Command = "/usr/bin/cropctlbasic", .UpSecs = 3600,
                  .Deleted = true, .BusOwner = "plclinux_rt", .BusPID = 9, .Source = "proc"},
      .Program = {.Path = "/usr/bin/cropctlbasic", .Size = 88100, .Modified = "2026-12-01",
                  .Version = "15.0.1"},
      .Autostart = {.State = "present", .Path = "/etc/init.d/runtime", .Sudo = "present"},
      .Counts = {.Digital = 24, .AnalogOut = 2, .AnalogIn = 2, .Configured = 5, .Usable = 3,
                 .Logged = -1, .LastEvent = "2026-12-01 10:00:00", .DanglingImmersion = 0,
                 .DanglingVentilation = 2, .DanglingRunCondition = -1},
      .Databases = {{.Name = "Configuration", .Path = "/var/www/KELVA/test.db", .Size = 4096,
                     .Modified = "2026-12-01 10:00", .Check = "failed", .CheckDetail = "malformed",
                     .Journal = {"-wal", "-shm"}}},
      .Clock = {.ControllerUTC = "2026-12-01 10:00:00", .SkewSecs = -400, .Known = true, .TZ = "UTC",
                .ZoneCount = 44, .ZonesMissing = 553, .ZoneExamples = {"Asia/Tashkent"}},
      .FreeBytes = 1 << 20,
      .SQLite = "ok",
      .SQLiteReadonly = true,
  };
  Json j = h;
  EXPECT_EQ(j["process"].dump(),
            R"({"state":"running","pid":812,"command":"/usr/bin/cropctlbasic","upSecs":3600,)"
            R"("deleted":true,"busOwner":"plclinux_rt","busPid":9,"source":"proc"})");
  // The journal keeps the order in which it was given.
  EXPECT_EQ(j["databases"][0]["journal"].dump(), R"(["-wal","-shm"])");
  EXPECT_EQ(j.get<HealthStatus>(), h);
}

// A record the front end sends back without counts must not read as "counted
// none": every count and the free space read as unknown.
TEST(HealthJsonTest, MissingOrMistypedNumbersReadAsUnknown) {
  // "3" is a string and 1.5 is not whole, so both fall back to -1 like the absent counts. Free
  // space is absent, giving -1, and the process object is missing, giving an empty state.
  Json j = Json::parse(R"({"host":"h","counts":{"digital":"3","analogOut":1.5},"sqlite":"ok"})");
  HealthStatus h = j.get<HealthStatus>();
  EXPECT_EQ(h.Counts.Digital, -1);
  EXPECT_EQ(h.Counts.AnalogOut, -1);
  EXPECT_EQ(h.Counts.AnalogIn, -1);
  EXPECT_EQ(h.Counts.Usable, -1);
  EXPECT_EQ(h.FreeBytes, -1);
  EXPECT_EQ(h.Process.State, "");
  // A top-level array is not an object, so every key counts as missing and SQLite stays empty,
  // meaning not read.
  EXPECT_EQ(Json::parse("[]").get<HealthStatus>().SQLite, "");
}

TEST(RuntimeJsonTest, PackageAndInfoLeaveOutEmptyFields) {
  // A default package writes only the two flags; the optional strings and size drop out.
  EXPECT_EQ(Json(RuntimePackage{}).dump(), R"({"enabled":false,"available":false})");
  RuntimePackage p{.Enabled = true, .Available = true, .Version = "15.0.1", .SHA256 = "ab", .Size = 7,
                   .Source = "abc1234"};
  EXPECT_EQ(Json(p).dump(),
            R"({"enabled":true,"available":true,"version":"15.0.1","sha256":"ab","size":7,"source":"abc1234"})");
  EXPECT_EQ(Json(p).get<RuntimePackage>(), p);
  RuntimeInfo r{.Version = "15.0.1", .SHA256 = "ab", .Size = 7};
  EXPECT_EQ(Json(r).dump(), R"({"version":"15.0.1","sha256":"ab","size":7})");
  // Audit is set after the dump check, so the round trip also covers it.
  r.Audit = true;
  EXPECT_EQ(Json(r).get<RuntimeInfo>(), r);
}

}  // namespace
}  // namespace kelva::model
