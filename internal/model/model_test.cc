#include "internal/model/model.h"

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

}  // namespace
}  // namespace kelva::model
