// cropctlbasic inside a simulated controller ("rt" of the runtime scenario):
// the native build started by the boot launcher over the stand-in bus of
// /etc/kelva-kbus. The test adds a control point of its own to test.db with
// sqlite3, as a web page would, and follows it through the stand-in's output
// image, the valve log and the event log. Its point and run condition carry a
// unique name and are deleted at the end; the rows the runtime logged about
// them stay in log.db as history.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "sim/testing/plant.h"

namespace kelva::plant {
namespace {

constexpr const char* kController = "rt";
constexpr const char* kTestDb = "/var/www/KELVA/test.db";
constexpr const char* kLogDb = "/var/www/KELVA/log.db";
constexpr const char* kOutputImage = "/etc/kelva-kbus/output.img";

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  size_t i = 0;
  while (i < s.size() && s[i] == ' ') ++i;
  return s.substr(i);
}

// Runs SQL with the controller's sqlite3 (waiting up to 2 s for the runtime's
// locks, as the pages do) and returns its output, trimmed.
std::string Sql(const std::string& db, const std::string& sql) {
  const Ran ran =
      Exec(kController, "sqlite3 -batch " + std::string(db) + " <<'SQL'\n.timeout 2000\n" + sql + "\nSQL\n");
  EXPECT_EQ(ran.code, 0) << sql << "\n" << ran.out;
  return Trim(ran.out);
}

// Polls `done` every 250 ms until it holds or `limit` has passed.
bool Within(std::chrono::seconds limit, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

struct Output {
  std::string id;  // DOAddress Id
  int module = 0, channel = 0, bit_offset = 0;
};

class RuntimeInController : public ::testing::Test {
 protected:
  void SetUp() override {
    name_ = "simtest " + std::to_string(getpid());
    // The runtime has scanned the bus once DOAddress holds its rows.
    ASSERT_TRUE(Within(std::chrono::seconds(30),
                       [] {
                         return Exec(kController, "pidof cropctlbasic >/dev/null").code == 0 &&
                                Sql(kTestDb, "SELECT COUNT(*) FROM DOAddress WHERE Id > 1") != "0";
                       }))
        << "cropctlbasic is not running on " << kController << " or has not scanned its bus";
    // The last channel of the last digital module that nothing else drives.
    const std::string row =
        Sql(kTestDb,
            ".separator ' '\n"
            "SELECT Id, ModuleNo, ChannelNo, BitOffset FROM DOAddress d WHERE Id > 1"
            " AND NOT EXISTS (SELECT 1 FROM ControlPoint c WHERE c.Id > 1 AND"
            "   (c.DOAddressImmersionId = d.Id OR c.DOAddressVentilationId = d.Id))"
            " AND NOT EXISTS (SELECT 1 FROM LightPoint l WHERE l.Id > 1 AND l.DOAddressId = d.Id)"
            " ORDER BY ModuleNo DESC, ChannelNo DESC LIMIT 1;");
    char id[32] = {};
    ASSERT_EQ(std::sscanf(row.c_str(), "%31s %d %d %d", id, &out_.module, &out_.channel, &out_.bit_offset), 4)
        << "no free digital output in DOAddress: " << row;
    out_.id = id;
    output_text_ = std::to_string(out_.module) + "." + std::to_string(out_.channel);
    // Only events from now on count: earlier runs used the same output.
    after_ = " AND Id > " + std::to_string(Count(kLogDb, "SELECT MAX(Id) FROM AuditEvent"));
  }

  void TearDown() override {
    Sql(kTestDb, "DELETE FROM ControlPoint WHERE Name = '" + name_ +
                     "';"
                     "DELETE FROM RunCondition WHERE Name = '" +
                     name_ + "';");
  }

  // Whether the point's output bit is set in the stand-in's output image.
  bool OutputOn() {
    const Ran ran =
        Exec(kController, "od -An -tu1 -j " + std::to_string(out_.bit_offset / 8) + " -N1 " + kOutputImage);
    if (ran.code != 0 || Trim(ran.out).empty()) return false;
    return (std::stoi(Trim(ran.out)) >> (out_.bit_offset % 8)) & 1;
  }

  long Count(const std::string& db, const std::string& sql) { return std::stol("0" + Sql(db, sql)); }

  std::string name_;
  Output out_;
  std::string output_text_;
  std::string after_;  // " AND Id > <the newest event before the test>"
};

// The point's Id is its own (not the next free one): a run just before this
// one deleted its point, and an Id given again before the runtime noticed
// the deletion would continue that point's valve state.
//
// A new point whose block has post-LAF immersion opens its valve in its first
// second (post-LAF start 0 of the scenario's globals): the valve log records
// the opening and the closing, the output follows; then a manual immersion
// holds the output on until it is switched off again in test.db.
TEST_F(RuntimeInController, PostLafAndManualImmersionDriveTheStandinOutput) {
  ASSERT_EQ(Sql(kTestDb, "SELECT PostLAFImmersionStart FROM GlobalParameters WHERE Id = 1"), "0")
      << "the scenario's post-LAF start changed: the opening would come later";
  Sql(kTestDb,
      "BEGIN;"
      "INSERT INTO RunCondition (Name, ImmersionFrequency, ImmersionDuration, ImmersionPressure,"
      " PostLAFImmersionActive) VALUES ('" +
          name_ +
          "', 600, 60, 2.0, 1);"
          "INSERT INTO ControlPoint (Id, Active, Name, DOAddressImmersionId, RunCondition1Id)"
          " SELECT " +
          std::to_string(100000 + getpid()) + ", 1, '" + name_ + "', " + out_.id +
          ", Id FROM RunCondition WHERE Name = '" + name_ +
          "';"
          "COMMIT;");
  const std::string rows =
      "SELECT COUNT(*) FROM ControlPointLogging WHERE Name = '" + name_ + "' AND Type = 0 AND Block = 1 AND ";

  // (a) and (b): the post-LAF opening; nothing below means anything without it.
  ASSERT_TRUE(Within(std::chrono::seconds(10), [&] {
    return Count(kLogDb, rows + "Value = 1 AND PostLAFBusy = 1") >= 1;
  })) << "no valve log row of the opening";
  EXPECT_EQ(Count(kLogDb, rows + "Value = 0 AND PostLAFBusy = 0"), 1) << "the block start row";
  // The post-LAF immersion runs at least five seconds; the valve is still
  // open or closed just now, so the closing row decides what the output shows.
  EXPECT_TRUE(Within(std::chrono::seconds(15), [&] {
    return Count(kLogDb, rows + "Value = 0") >= 2 && !OutputOn();
  })) << "the post-LAF immersion did not end with the output off";
  EXPECT_GE(Count(kLogDb, "SELECT COUNT(*) FROM AuditEvent WHERE SubjectName = '" + name_ + "'" + after_), 1);
  EXPECT_GE(Count(kLogDb,
                  "SELECT COUNT(*) FROM AuditEvent WHERE Code = 'OUTPUT_APPLIED' AND"
                  " Output = '" +
                      output_text_ + "' AND Value = 1" + after_),
            1)
      << "no OUTPUT_APPLIED for the opening on " << output_text_;

  // (a) and (c): a manual immersion switched on from a page.
  Sql(kTestDb, "UPDATE ControlPoint SET ManualImmersion = 1 WHERE Name = '" + name_ + "'");
  EXPECT_TRUE(Within(std::chrono::seconds(5), [&] { return OutputOn(); }))
      << "manual immersion did not switch " << output_text_ << " on";
  EXPECT_TRUE(Within(std::chrono::seconds(5), [&] {
    return Count(kLogDb, "SELECT COUNT(*) FROM AuditEvent WHERE Code = 'MANUAL_ON' AND SubjectName = '" +
                             name_ + "' AND json_extract(Details, '$.valve') = 'immersion'" + after_) == 1;
  })) << "no MANUAL_ON for the point";
  // The outcome of an output write is flushed with the next cycle's events.
  EXPECT_TRUE(Within(std::chrono::seconds(5), [&] {
    return Count(kLogDb,
                 "SELECT COUNT(*) FROM AuditEvent WHERE Code = 'OUTPUT_APPLIED' AND"
                 " Output = '" +
                     output_text_ +
                     "' AND Value = 1 AND"
                     " json_extract(Details, '$.owner') = '" +
                     name_ + " immersion'" + after_) >= 2;
  })) << "no OUTPUT_APPLIED naming the point for the manual switch-on";

  // (d): switched off again well before the two minutes.
  Sql(kTestDb, "UPDATE ControlPoint SET ManualImmersion = 0 WHERE Name = '" + name_ + "'");
  EXPECT_TRUE(Within(std::chrono::seconds(5), [&] { return !OutputOn(); }))
      << "the output stayed on after ManualImmersion = 0";
  EXPECT_TRUE(Within(std::chrono::seconds(5), [&] {
    return Count(kLogDb,
                 "SELECT COUNT(*) FROM AuditEvent WHERE Code = 'OUTPUT_APPLIED' AND"
                 " Output = '" +
                     output_text_ + "' AND Value = 0" + after_) >= 2;
  })) << "no OUTPUT_APPLIED for the switch-off";
  EXPECT_EQ(Count(kLogDb, "SELECT COUNT(*) FROM AuditEvent WHERE Code = 'MANUAL_OFF' AND SubjectName = '" +
                              name_ + "'" + after_),
            1);
  EXPECT_EQ(Sql(kTestDb, "SELECT ManualImmersion FROM ControlPoint WHERE Name = '" + name_ + "'"), "0");
}

}  // namespace
}  // namespace kelva::plant
