/*
 * Checks the key order and omission rules of the front-end records, the severity ranking and the
 * fix table. It also checks how JSON holding bytes that are not valid UTF-8 is detected and
 * repaired before it is dumped.
 */
#include "internal/model/model.h"

#include "internal/model/finding.h"
#include "internal/model/text.h"

#include <gtest/gtest.h>

namespace kelva::model {
namespace {

TEST(ModelJsonTest, EventKeepsOrderAndLeavesOutEmpty) {
  Event e{.Step = "upload", .State = "running", .Percent = 0};
  // Percent 0 is kept while every empty optional field is dropped.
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
  // Host is written even when empty; the empty version and detail are not.
  EXPECT_EQ(Json(invalid).dump(), R"({"host":"","status":"invalid","error":"Enter a hostname or IPv4 address."})");
  EXPECT_EQ(Json(invalid).get<Device>(), invalid);
  EXPECT_EQ(Json(Subnet{"eth0", "10.213.0.0/24"}).dump(), R"({"interface":"eth0","cidr":"10.213.0.0/24"})");
  DiscoveryStatus end{.Scanning = false, .Private = true};
  // Message appears as an empty string because DiscoveryStatus writes it unconditionally.
  EXPECT_EQ(Json(end).dump(), R"({"scanning":false,"private":true,"message":""})");
}

TEST(ModelJsonTest, FindingAndActionLeaveOutEmptyFixes) {
  Finding f{.ID = "tls-old", .Category = "security", .Severity = "high", .Title = "TLS 1.0 accepted",
            .Advice = "a", .FixBlocked = "b"};
  // Fix is empty and left out, while fixBlocked is set and therefore written.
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
  // Any word outside the four known severities ranks last.
  EXPECT_LT(SeverityRank("info"), SeverityRank("bogus"));
  EXPECT_EQ(FixFor("tls-3des"), "tls-strong");
  EXPECT_EQ(FixFor("tz-list-short"), "tz-list-install");
  EXPECT_EQ(FixFor("clock-off"), "clock-sync");
  // A finding without an entry in the table gets an empty action.
  EXPECT_EQ(FixFor("cert-factory"), "");
}

TEST(ModelTextTest, ControllerBytesThatAreNotUTF8AreRepairedNotFatal) {
  // What a Latin-1 config.php, a file name and tar's message look like here.
  Json list = Json::array({Json(Device{.Host = "10.0.0.2", .Status = "kelva", .Version = "14.3\xE9"}),
                           Json(Event{.Step = "restore", .State = "error", .Percent = -1,
                                      .Detail = "tar: Gr\xFC\xDF" "e.php: Cannot open"})});
  Json nested = {{"list", list}, {"k\xFF", 1}, {"n", nullptr}};
  EXPECT_FALSE(HasValidText(nested));
  // Dumping text with invalid bytes, in a value or in a key, throws instead of producing output.
  EXPECT_THROW((void)nested.dump(), Json::type_error);

  Json fixed = ValidText(nested);
  EXPECT_TRUE(HasValidText(fixed));
  // Each invalid byte is replaced by one replacement sequence, so the two bad bytes in the detail
  // give two. Keys are repaired too, and the number and null pass through unchanged.
  EXPECT_EQ(fixed.dump(),
            "{\"list\":[{\"host\":\"10.0.0.2\",\"status\":\"kelva\",\"version\":\"14.3\xEF\xBF\xBD\"},"
            "{\"step\":\"restore\",\"state\":\"error\",\"percent\":-1,"
            "\"detail\":\"tar: Gr\xEF\xBF\xBD\xEF\xBF\xBD" "e.php: Cannot open\"}],"
            "\"k\xEF\xBF\xBD\":1,\"n\":null}");
  // DumpJSON gives the repaired text instead of throwing.
  EXPECT_EQ(DumpJSON(nested), fixed.dump());

  Json valid = {{"host", "caf\xC3\xA9"}, {"n", 3}};
  EXPECT_TRUE(HasValidText(valid));
  // Text that is already valid UTF-8 comes back unchanged.
  EXPECT_EQ(ValidText(valid), valid);
}

}  // namespace
}  // namespace kelva::model
