/*
 * Builds a database from the schema and fills it with addresses, one run condition, four control
 * points, a light point, a pressure controller and global parameters. It then checks what each
 * read returns and how writes behave. The control points include dangling and shared references,
 * so the results show both the points the join leaves out and the per-point copies of one run
 * condition. Each test gets its own temporary directory and database from the fixture's
 * constructor.
 */
#include "runtime/store/config_store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "runtime/log/test_db.h"

namespace kelva::store {
namespace {

using testing::ExecSql;
using testing::QueryInt;

class ConfigStoreTest : public ::testing::Test {
 protected:
  ConfigStoreTest() : clock_(1'780'000'000'000, 1000) {
    testing::CreateFromSchema(path(), "schema/test.sql");
    // The run condition row sets only some variation and fast drainage columns. Columns left out
    // are expected to read as 0, as the test checks for imm.duration_variation_active.
    ExecSql(path(),
            "INSERT INTO DOAddress (Id, Name, Type, ModuleNo, ChannelNo, BitOffset, BitWidth) VALUES"
            " (2, 'DO8 1.1', 'DO8', 1, 1, 0, 1), (3, 'DO8 1.2', 'DO8', 1, 2, 1, 1);"
            "INSERT INTO AOAddress (Id, Name, Type, ModuleNo, ChannelNo) VALUES (2, 'AO', '750-559', 1, 2);"
            "INSERT INTO RunCondition (Id, Name, RunPeriod, ImmersionFrequency, ImmersionDuration,"
            " ImmersionPressure, VentilationFrequency, VentilationDuration, VentilationPressure,"
            " VentilationDurationVariationActive, VentilationDurationVariationValue,"
            " FastDrainageActive, FastDrainagePressure)"
            " VALUES (2, 'rc', 7, 10, 60, 1.5, 20, 30, 0.5, 1, 9, 1, 0.8);"
            // Point 2: immersion on 1.1, ventilation on 1.2, run condition 2 then
            // a deleted one (reset to the placeholder).
            "INSERT INTO ControlPoint (Id, Active, Name, DOAddressImmersionId, DOAddressVentilationId,"
            " RunCondition1Id, RunCondition2Id, ManualVentilation) VALUES (2, 1, 'Rack A', 2, 3, 2, 1, 1);"
            // Point 3 refers to an address row the last scan removed: not driven.
            "INSERT INTO ControlPoint (Id, Active, Name, DOAddressImmersionId) VALUES (3, 1, 'gone', 40);"
            // Point 4's third run condition is gone and was not reset: not driven.
            "INSERT INTO ControlPoint (Id, Active, Name, DOAddressImmersionId, DOAddressVentilationId,"
            " RunCondition1Id, RunCondition3Id) VALUES (4, 1, 'stale', 2, 3, 2, 9);"
            // Point 5 shares point 2's run condition.
            "INSERT INTO ControlPoint (Id, Active, Name, DOAddressImmersionId, DOAddressVentilationId,"
            " RunCondition4Id) VALUES (5, 0, 'Rack B', 3, 2, 2);"
            "INSERT INTO LightCondition (Id, Name, Active2, OnHour2, OffHour2) VALUES (2, 'day', 1, 6, 18);"
            "INSERT INTO LightPoint (Id, Active, Name, LightConditionId, DOAddressId) VALUES (2, 1, 'lamp', 2, 3);"
            "INSERT INTO PressureController (Id, Name, AOAddressId, MinValue, MaxValue) VALUES (2, 'p', 2, 1, 6);"
            "UPDATE GlobalParameters SET PostLAFImmersionStart = 30, PostLAFImmersionDuration = 40,"
            " PostLAFImmersionPressure = 2.5, MaximumSimultaneousValves = 3 WHERE Id = 1;");
    // Opened after all inserts, on a file that must already exist, so the reads see exactly the
    // fixture's rows.
    db_ = db::Db::Open(path(), db::OpenMode::kExisting, clock_);
  }
  std::string path() const { return dir_.File("test.db"); }

  // Declared before db_, so during destruction the database handle is closed before the directory
  // goes.
  testing::TempDir dir_;
  core::FakeClock clock_;
  std::unique_ptr<db::Db> db_;
};

TEST_F(ConfigStoreTest, JoinReturnsPointsWithTheirAddressesAndBlocks) {
  std::vector<plant::ControlPointConfig> rows;
  ASSERT_TRUE(ReadControlPoints(*db_, &rows));
  // Points 3 and 4 fall out through their missing address and run condition rows. Point 5 stays
  // although its Active is 0, so inactive points are still returned.
  ASSERT_EQ(rows.size(), 2u);  // the placeholder and the dangling points are left out
  const auto& cp = rows[0];
  EXPECT_EQ(cp.id, 2);
  EXPECT_EQ(cp.name, "Rack A");
  EXPECT_EQ(cp.manual[1], 1);
  EXPECT_EQ(cp.output_channel[0], 1);
  EXPECT_EQ(cp.output_channel[1], 2);
  // Slot 0 of each kind holds the point's run condition 1, which here is run condition 2 from the
  // fixture.
  const auto& imm = cp.blocks[plant::kImmersion][0];
  const auto& vent = cp.blocks[plant::kVentilation][0];
  EXPECT_EQ(imm.run_condition_id, 2);
  EXPECT_EQ(imm.run_period, 7);
  EXPECT_EQ(imm.frequency, 10);
  EXPECT_FLOAT_EQ(imm.pressure, 1.5f);
  EXPECT_EQ(vent.frequency, 20);
  EXPECT_EQ(vent.duration, 30);
  EXPECT_EQ(vent.duration_variation_active, 1);
  EXPECT_EQ(vent.duration_variation_value, 9);
  EXPECT_EQ(imm.duration_variation_active, 0);
  EXPECT_FLOAT_EQ(vent.fast_drainage_pressure, 0.8f);
  EXPECT_EQ(cp.blocks[plant::kImmersion][1].run_condition_id, 1);  // deleted: the placeholder
  const auto& b = rows[1];
  // Point 5 has its immersion valve on address 3, hence channel 2. Its run condition 4 is run
  // condition 2, so slot 3 carries the same values as point 2's slot 0.
  EXPECT_EQ(b.id, 5);
  EXPECT_EQ(b.output_channel[0], 2);
  EXPECT_EQ(b.blocks[plant::kImmersion][0].run_condition_id, 1);
  EXPECT_EQ(b.blocks[plant::kVentilation][3].duration, 30);
  EXPECT_EQ(b.blocks[plant::kVentilation][3].duration_variation_value, 9);
  EXPECT_EQ(b.blocks[plant::kImmersion][3].frequency, 10);
}

TEST_F(ConfigStoreTest, LightsGlobalsAndPressureController) {
  std::vector<plant::LightPoint> lights;
  ASSERT_TRUE(ReadLightPoints(*db_, &lights));
  ASSERT_EQ(lights.size(), 1u);
  EXPECT_EQ(lights[0].output_channel, 2);
  EXPECT_EQ(lights[0].windows[1].active, 1);
  EXPECT_EQ(lights[0].windows[1].off_hour, 18);

  plant::GlobalParameters g;
  ASSERT_TRUE(ReadGlobalParameters(*db_, &g));
  EXPECT_EQ(g.post_laf_duration, 40);
  EXPECT_EQ(g.max_simultaneous_valves, 3);

  PressureController pc;
  ASSERT_TRUE(ReadPressureController(*db_, &pc));
  EXPECT_EQ(pc.id, 2);
  EXPECT_EQ(pc.output_channel, 2);
  EXPECT_DOUBLE_EQ(pc.max_value, 6);
}

TEST_F(ConfigStoreTest, ReadsFailWithoutTheirTablesAndWritesFailWhileLocked) {
  // Dropped through a separate connection, so db_'s next prepare fails and the read returns false
  // without touching lights.
  ExecSql(path(), "DROP TABLE LightPoint");
  std::vector<plant::LightPoint> lights = {plant::LightPoint{}};
  EXPECT_FALSE(ReadLightPoints(*db_, &lights));
  EXPECT_EQ(lights.size(), 1u);  // left as it was

  // Kind 1 with value 0 for point 2 clears that point's Active column.
  ASSERT_TRUE(WriteControlPoint(db_.get(), {1, 2, 0}));
  EXPECT_EQ(QueryInt(path(), "SELECT Active FROM ControlPoint WHERE Id = 2"), 0);
  sqlite3* page = nullptr;
  ASSERT_EQ(sqlite3_open(path().c_str(), &page), SQLITE_OK);
  // An exclusive transaction on a second connection holds the lock, so the update cannot complete
  // and the write returns false.
  ASSERT_EQ(sqlite3_exec(page, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_FALSE(WriteControlPoint(db_.get(), {3, 2, 0}));
  sqlite3_exec(page, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(page);
  // Once the lock is released, the same write succeeds and kind 3 clears ManualVentilation, which
  // the fixture had set to 1.
  EXPECT_TRUE(WriteControlPoint(db_.get(), {3, 2, 0}));
  EXPECT_EQ(QueryInt(path(), "SELECT ManualVentilation FROM ControlPoint WHERE Id = 2"), 0);
  // A null Db is refused before any statement is prepared.
  EXPECT_FALSE(WriteControlPoint(nullptr, {3, 2, 0}));
}

}  // namespace
}  // namespace kelva::store
