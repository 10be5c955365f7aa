// The scan against the stand-in bus and a real test.db made from the schema.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <string>

#include "runtime/bus/address_tables.h"
#include "runtime/bus/scan.h"
#include "runtime/log/test_db.h"
#include "runtime/platform/standin.h"

namespace kelva::bus {
namespace {

using testing::ExecSql;
using testing::QueryInt;
using testing::QueryText;

class ScanTest : public ::testing::Test {
 protected:
  ScanTest() : clock_(1'780'000'000'000, 1000) {
    testing::CreateFromSchema(db(), "schema/test.sql");
  }
  std::string db() const { return dir_.File("test.db"); }
  void Fit(const std::string& conf) { std::ofstream(dir_.File("kbus.conf")) << conf; }
  // A new Standin and sink are made on every call, so a later call rescans the current kbus.conf
  // into the same test.db.
  int RunScan(AddressLists* lists, int budget = SqliteAddressSink::kDefaultFailureBudget) {
    platform::Standin standin({dir_.path(), dir_.File("dal.lock")});
    SqliteAddressSink sink(db(), clock_, budget);
    return Scan(standin.dal(), standin.kbus_info(), sink, lists);
  }

  testing::TempDir dir_;
  core::FakeClock clock_;
};

// 0x8800 and 0x9000 have bit 15 set and 8 and 16 in bits 8..12. That gives 24 digital outputs,
// plus two 750-466 inputs and two 750-559 outputs.
constexpr char kPlant[] =
    "terminal 0x8800 0 0 0 8 8      # DO8\n"
    "terminal 0x9000 0 8 0 16 16    # DO16\n"
    "terminal 466 0 0 32 0 2\n"
    "terminal 559 0 24 0 32 2\n";

// Id 1 is the schema's "Empty" placeholder, and the 24 digital channels take Ids 2..25 in bus
// order. So Id 18 is channel 9 of module 2, at bit 8 + 8 = 16, with width 2.
TEST_F(ScanTest, FreshDatabaseGetsAddressRowsFromIdTwo) {
  Fit(kPlant);
  AddressLists lists;
  ASSERT_EQ(RunScan(&lists), kScanOk);
  EXPECT_EQ(QueryText(db(), "SELECT group_concat(Id) FROM (SELECT Id FROM DOAddress ORDER BY Id LIMIT 3)"),
            "1,2,3");
  EXPECT_EQ(QueryInt(db(), "SELECT MAX(Id) FROM DOAddress"), 25);
  EXPECT_EQ(QueryText(db(), "SELECT Name FROM DOAddress WHERE Id = 1"), "Empty");
  EXPECT_EQ(QueryText(db(), "SELECT Name||'|'||Type||'|'||ModuleNo||'|'||ChannelNo||'|'||BitOffset||"
                            "'|'||BitWidth FROM DOAddress WHERE Id = 18"),
            "DO16 2.9|DO16|2|9|16|2");
  EXPECT_EQ(QueryInt(db(), "SELECT COUNT(*) FROM AIAddress WHERE Id > 1 AND Type = '750-466'"), 2);
  EXPECT_EQ(QueryText(db(), "SELECT Name FROM AOAddress WHERE Id = 3"), "750-559 1.2");
  EXPECT_EQ(lists.digital_out.size(), 24u);
}

// After the rescan only the DO8 rows 2..9 remain and row 2 is rewritten with its computed name.
// AOAddress keeps only row 1, and ControlPoint still points at the removed Id 20.
TEST_F(ScanTest, RemovedModuleRowsVanishAtNextScanAndReferencesStay) {
  Fit(kPlant);
  AddressLists lists;
  ASSERT_EQ(RunScan(&lists), kScanOk);
  ExecSql(db(), "INSERT INTO ControlPoint (Id, Name, DOAddressImmersionId) VALUES (2, 'cp', 20);"
                "UPDATE DOAddress SET Name = 'stale' WHERE Id = 2");
  // The 16-channel module and the analog output are gone.
  Fit("terminal 0x8800 0 0 0 8 8\nterminal 466 0 0 32 0 2\n");
  ASSERT_EQ(RunScan(&lists), kScanOk);
  EXPECT_EQ(QueryInt(db(), "SELECT MAX(Id) FROM DOAddress"), 9);
  EXPECT_EQ(QueryText(db(), "SELECT Name FROM DOAddress WHERE Id = 2"), "DO8 1.1");  // updated
  EXPECT_EQ(QueryInt(db(), "SELECT COUNT(*) FROM AOAddress"), 1);  // only the placeholder
  EXPECT_EQ(QueryInt(db(), "SELECT DOAddressImmersionId FROM ControlPoint WHERE Id = 2"), 20);
}

// Every listed failure ends the scan before any address row is written, so DOAddress keeps only
// its placeholder.
TEST_F(ScanTest, FailuresEndWithTheirCodes) {
  Fit(kPlant);
  const struct {
    const char* call;
    int code;
  } cases[] = {{"init", kNoBusDevice},         {"list", kNoBusDevice},
               {"open", kOpenFailed},          {"state", kAnnounceFailed},
               {"kbus_create", kInfoCreateFailed}, {"kbus_status", kStatusFailed},
               {"kbus_info", kTerminalInfoFailed}, {"kbus_list", kTerminalListFailed}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    platform::Standin standin({dir_.path(), dir_.File("dal.lock")});
    standin.FailCall(c.call);
    SqliteAddressSink sink(db(), clock_);
    AddressLists lists;
    EXPECT_EQ(Scan(standin.dal(), standin.kbus_info(), sink, &lists), c.code);
  }
  EXPECT_EQ(QueryInt(db(), "SELECT COUNT(*) FROM DOAddress"), 1);  // nothing written
}

// While `first` has initialised the device layer on the shared lock file, a scan through another
// Standin finds no device.
TEST_F(ScanTest, NoConfigurationOrHeldLockMeansNoBusDevice) {
  AddressLists lists;
  EXPECT_EQ(RunScan(&lists), kNoBusDevice);  // no kbus.conf
  Fit(kPlant);
  platform::Standin first({dir_.path(), dir_.File("dal.lock")});
  first.dal().Init();
  EXPECT_EQ(FindBusDevice(first.dal()), 7);
  EXPECT_EQ(RunScan(&lists), kNoBusDevice);  // a second owner finds none
}

// An exclusive transaction on a second connection makes every write busy, so a budget of 5 ends
// the scan with kAddressWriteFailed. After the file is deleted, the scan fails the same way and
// creates no file.
TEST_F(ScanTest, AddressWritesRepeatWhileBusyAndGiveUpAtTheBound) {
  Fit(kPlant);
  sqlite3* page = nullptr;
  ASSERT_EQ(sqlite3_open(db().c_str(), &page), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(page, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  AddressLists lists;
  EXPECT_EQ(RunScan(&lists, /*budget=*/5), kAddressWriteFailed);
  sqlite3_exec(page, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(page);
  // A test.db that does not exist is never created.
  std::remove(db().c_str());
  EXPECT_EQ(RunScan(&lists, 5), kAddressWriteFailed);
  EXPECT_NE(access(db().c_str(), F_OK), 0);
}

}  // namespace
}  // namespace kelva::bus
