#include "internal/model/model.h"

#include "internal/model/finding.h"

#include <gtest/gtest.h>

namespace kelva::model {
namespace {

TEST(ModelJsonTest, EventKeepsOrderAndLeavesOutEmpty) {
  Event e{.Step = "upload", .State = "running", .Percent = 0};
  EXPECT_EQ(Json(e).dump(), R"({"step":"upload","state":"running","percent":0})");
  Event last{.Step = "done", .State = "ok", .Message = "UI 14.33 is installed.", .Percent = -1,
             .Backup = "/var/www/KELVA-backup-20261215073000.tar.gz", .Outcome = "success",
             .OutcomeMessage = "Done", .Version = "14.33"};
  EXPECT_EQ(Json(last).dump(),
            R"({"step":"done","state":"ok","message":"UI 14.33 is installed.","percent":-1,)"
            R"("backup":"/var/www/KELVA-backup-20261215073000.tar.gz","outcome":"success",)"
            R"("outcomeMessage":"Done","version":"14.33"})");
  EXPECT_EQ(Json(last).get<Event>(), last);
}

TEST(ModelJsonTest, DeviceSubnetStatus) {
  Device invalid{.Status = "invalid", .Error = "Enter a hostname or IPv4 address."};
  EXPECT_EQ(Json(invalid).dump(), R"({"host":"","status":"invalid","error":"Enter a hostname or IPv4 address."})");
  EXPECT_EQ(Json(invalid).get<Device>(), invalid);
  EXPECT_EQ(Json(Subnet{"eth0", "10.213.0.0/24"}).dump(), R"({"interface":"eth0","cidr":"10.213.0.0/24"})");
  DiscoveryStatus end{.Scanning = false, .Private = true};
  EXPECT_EQ(Json(end).dump(), R"({"scanning":false,"private":true,"message":""})");
}

TEST(ModelJsonTest, FindingAndActionLeaveOutEmptyFixes) {
  Finding f{.ID = "tls-old", .Category = "security", .Severity = "high", .Title = "TLS 1.0 accepted",
            .Advice = "a", .FixBlocked = "b"};
  EXPECT_EQ(Json(f).dump(),
            R"({"id":"tls-old","category":"security","severity":"high","title":"TLS 1.0 accepted",)"
            R"("advice":"a","fixBlocked":"b"})");
  EXPECT_EQ(Json(f).get<Finding>(), f);
  Action a{.ID = "tls-strong", .Label = "Switch to Strong", .Available = true};
  EXPECT_EQ(Json(a).dump(), R"({"id":"tls-strong","label":"Switch to Strong","available":true})");
  EXPECT_EQ(Json(a).get<Action>(), a);
}

TEST(ModelJsonTest, SeverityRanksAndFixTable) {
  EXPECT_LT(SeverityRank("high"), SeverityRank("medium"));
  EXPECT_LT(SeverityRank("medium"), SeverityRank("low"));
  EXPECT_LT(SeverityRank("low"), SeverityRank("info"));
  EXPECT_LT(SeverityRank("info"), SeverityRank("bogus"));
  EXPECT_EQ(FixFor("tls-3des"), "tls-strong");
  EXPECT_EQ(FixFor("tz-list-short"), "tz-list-install");
  EXPECT_EQ(FixFor("clock-off"), "clock-sync");
  EXPECT_EQ(FixFor("cert-factory"), "");
}

}  // namespace
}  // namespace kelva::model
