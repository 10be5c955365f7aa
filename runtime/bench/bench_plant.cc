/*
 * Builds the benchmark plant on disk. The constructor makes a temporary folder, writes kbus.conf
 * from the shape and creates test.db by running the schema's test.sql. After the bus scan has
 * filled the address tables, Configure reads them back and inserts conditions, points and the
 * pressure controller in one transaction. Exec and QueryInt open a new SQLite connection for each
 * call, so nothing stays open between steps.
 */
#include "runtime/bench/bench_plant.h"

#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace kelva::bench {
namespace {

// std::exit skips the destructors of automatic objects, so the temporary folder may remain after a
// failure.
[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "control cycle bench: %s\n", what.c_str());
  std::exit(2);
}

// Enough DO16 terminals for the valves and lights (seven for the default
// shape: 112 outputs, 96 valves, 8 lights, 8 spare), then the analog
// terminals as on the simulated controllers.
std::string KbusConf(const PlantShape& shape) {
  // Two outputs per control point (immersion and ventilation) plus one per light. With the default
  // shape, 2 * 48 + 8 = 104, and (104 + 15) / 16 = 7 terminals.
  const int outputs = 2 * shape.control_points + shape.light_points;
  const int digital = (outputs + 15) / 16;
  std::string conf = "# type      in_off out_off in_size out_size channels\n";
  for (int t = 0; t < digital; ++t) {
    // Digital terminal t gets output offset 16 t, so the channels follow each other without gaps.
    conf += "terminal 0x9000  0     " + std::to_string(16 * t) + "      0      16      16\n";
  }
  for (int t = 0; t < shape.analog_in_terminals; ++t) {
    // Analog input terminal t gets input offset 32 t.
    conf += "terminal 466     " + std::to_string(32 * t) + "     0      32     0       2\n";
  }
  // The last terminal's output offset follows the digital outputs: 16 * 7 = 112 with the default
  // shape.
  return conf + "terminal 559     0     " + std::to_string(16 * digital) + "    0      32      2\n";
}

// Six run conditions, Ids 2..7: (name, run period days, immersion
// frequency min / duration s / pressure, ventilation frequency / duration /
// pressure, post-LAF, then the optional extras).
constexpr const char* kRunConditions =
    "INSERT INTO RunCondition (Id, Name, RunPeriod, ImmersionFrequency, ImmersionDuration,"
    " ImmersionPressure, VentilationFrequency, VentilationDuration, VentilationPressure,"
    " PostLAFImmersionActive) VALUES"
    " (2, 'Germination', 3, 10, 60, 1.8, 5, 30, 1.2, 1),"
    " (3, 'Seedling', 7, 12, 90, 2.0, 6, 40, 1.4, 0),"
    " (4, 'Growth', 14, 10, 120, 2.4, 8, 45, 1.6, 0),"
    " (5, 'Bloom', 21, 15, 120, 2.6, 10, 60, 1.8, 0),"
    " (6, 'Finish', 10, 20, 90, 2.2, 5, 30, 1.5, 1),"
    " (7, 'Flush', 2, 12, 60, 1.6, 6, 20, 1.0, 0);"
    "UPDATE RunCondition SET ImmersionFrequencyVariationActive = 1,"
    " ImmersionFrequencyVariationStart = 1, ImmersionFrequencyVariationValue = 1,"
    " ImmersionFrequencyVariationInterval = 2, ImmersionDurationVariationActive = 1,"
    " ImmersionDurationVariationStart = 2, ImmersionDurationVariationValue = 5,"
    " ImmersionDurationVariationInterval = 3 WHERE Id IN (3, 5);"
    "UPDATE RunCondition SET FastDrainageActive = 1, FastDrainageStart = 5,"
    " FastDrainageDuration = 20, FastDrainagePressure = 3.0 WHERE Id = 4;";

// Windows in local time: a day, a split day, a short evening, one that
// crosses midnight (never switched on).
constexpr const char* kLights =
    "INSERT INTO LightCondition (Id, Name, Active1, OnHour1, OnMinute1, OffHour1, OffMinute1,"
    " Active2, OnHour2, OnMinute2, OffHour2, OffMinute2, Active3, OnHour3, OnMinute3, OffHour3,"
    " OffMinute3) VALUES"
    " (2, 'Day', 1, 6, 0, 22, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0),"
    " (3, 'Split', 1, 5, 30, 11, 45, 1, 12, 15, 18, 0, 1, 19, 0, 21, 30),"
    " (4, 'Evening', 1, 17, 0, 23, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0),"
    " (5, 'Night', 1, 22, 0, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);";

}  // namespace

BenchPlant::BenchPlant(const std::string& parent, const std::string& schema_dir, PlantShape shape)
    : shape_(shape) {
  // mkdtemp replaces the XXXXXX in place, so tmpl holds the created path afterwards.
  std::string tmpl = parent + "/kelva-cycle-bench-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) Die("cannot create a folder in " + parent);
  dir_ = tmpl;
  // The temporary ofstream is flushed and closed at the end of this statement.
  std::ofstream(File("kbus.conf")) << KbusConf(shape_);
  std::ifstream in(schema_dir + "/test.sql");
  if (!in) Die("no " + schema_dir + "/test.sql");
  std::stringstream sql;
  sql << in.rdbuf();
  // test.db is created by the first open inside Exec.
  Exec("test.db", sql.str());
}

BenchPlant::~BenchPlant() {
  // Any non-empty value keeps the folder; an empty variable counts as unset.
  if (const char* keep = std::getenv("KELVA_BENCH_KEEP"); keep && *keep) {
    std::fprintf(stderr, "control cycle bench: kept %s\n", dir_.c_str());
    return;
  }
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(dir_, ec);
}

void BenchPlant::Exec(const std::string& db, const std::string& sql) const {
  sqlite3* conn = nullptr;
  if (sqlite3_open(File(db).c_str(), &conn) != SQLITE_OK) Die("cannot open " + db);
  // Waits up to 2 s on a locked database rather than failing at once when another connection holds
  // the file.
  sqlite3_busy_timeout(conn, 2000);
  char* err = nullptr;
  if (sqlite3_exec(conn, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    // Only the first 200 characters of the SQL go into the message.
    Die(db + ": " + (err ? err : "error") + " in " + sql.substr(0, 200));
  }
  sqlite3_close(conn);
}

// Returns column 0 of the first row, or -1 when there is no row, so callers read -1 as "none".
long long BenchPlant::QueryInt(const std::string& db, const std::string& sql) const {
  sqlite3* conn = nullptr;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_open(File(db).c_str(), &conn) != SQLITE_OK ||
      sqlite3_prepare_v2(conn, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    Die(db + ": cannot run " + sql);
  }
  // A NULL value comes back as 0 from sqlite3_column_int64.
  const long long v = sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int64(stmt, 0) : -1;
  sqlite3_finalize(stmt);
  sqlite3_close(conn);
  return v;
}

void BenchPlant::Configure() {
  std::vector<long long> outputs;
  // Fetches one output Id per query with a growing OFFSET, in module and channel order, until a
  // query returns no row. Id 1 is excluded.
  for (int i = 0;; ++i) {
    const long long id = QueryInt(
        "test.db", "SELECT Id FROM DOAddress WHERE Id > 1 ORDER BY ModuleNo, ChannelNo LIMIT 1 OFFSET " +
                       std::to_string(i));
    if (id < 0) break;
    outputs.push_back(id);
  }
  // Every control point needs two outputs and every light one; fewer would index past the vector
  // below.
  if (outputs.size() < static_cast<size_t>(2 * shape_.control_points + shape_.light_points)) Die("the scan found too few outputs");
  // The first analog output in module and channel order becomes the pump's.
  const long long pressure_out =
      QueryInt("test.db", "SELECT Id FROM AOAddress WHERE Id > 1 ORDER BY ModuleNo, ChannelNo");
  if (pressure_out < 0) Die("the scan found no analog output");

  std::string sql = kRunConditions;
  sql += kLights;
  // Point i starts after i % 3 placeholder blocks (so blocks 1, 2 and 3 are
  // current) and walks through the run conditions from its own offset.
  for (int i = 0; i < shape_.control_points; ++i) {
    // Example: point 4 has skip 1, so rc becomes {"1", "7", "2", "3", "4"}; the later blocks are 2
    // + (4 + b) % 6 for b = 1..4.
    const int skip = i % 3;
    std::string rc[5];
    for (int b = 0; b < 5; ++b) rc[b] = b < skip ? "1" : std::to_string(2 + (i + b) % 6);
    // Ids start at 2 and the last two points are inactive. Point i takes outputs 2i and 2i + 1.
    // Names put eight shelves on a rack, so index 9 becomes "Rack 2 shelf 2".
    sql +=
        "INSERT INTO ControlPoint (Id, Active, Name, DOAddressImmersionId, DOAddressVentilationId,"
        " RunCondition1Id, RunCondition2Id, RunCondition3Id, RunCondition4Id, RunCondition5Id)"
        " VALUES (" +
        std::to_string(2 + i) + ", " + (i >= shape_.control_points - 2 ? "0" : "1") + ", 'Rack " +
        std::to_string(1 + i / 8) + " shelf " + std::to_string(1 + i % 8) + "', " +
        std::to_string(outputs[2 * i]) + ", " + std::to_string(outputs[2 * i + 1]) + ", " + rc[0] + ", " +
        rc[1] + ", " + rc[2] + ", " + rc[3] + ", " + rc[4] + ");";
  }
  for (int l = 0; l < shape_.light_points; ++l) {
    // Lights take the outputs after the valves and cycle through light conditions 2 to 5.
    sql += "INSERT INTO LightPoint (Id, Active, Name, LightConditionId, DOAddressId) VALUES (" +
           std::to_string(2 + l) + ", 1, 'Light " + std::to_string(1 + l) + "', " +
           std::to_string(2 + l % 4) + ", " + std::to_string(outputs[2 * shape_.control_points + l]) + ");";
  }
  sql +=
      "INSERT INTO PressureController (Id, Name, Active, AOAddressId, MinValue, MaxValue)"
      " VALUES (2, 'Pump', 1, " +
      std::to_string(pressure_out) +
      ", 0, 4);"
      "UPDATE GlobalParameters SET PostLAFImmersionStart = 2, PostLAFImmersionDuration = 10,"
      " PostLAFImmersionPressure = 3.0, MaximumSimultaneousValves = " +
      std::to_string(shape_.max_simultaneous_valves) + ";";
  // One transaction, so all rows appear together instead of each insert being committed on its
  // own.
  Exec("test.db", "BEGIN;" + sql + "COMMIT;");
  RearmManual();
}

void BenchPlant::RearmManual() {
  // These fixed Ids match existing points only when the shape has at least 29 control points.
  Exec("test.db",
       "UPDATE ControlPoint SET ManualImmersion = 1 WHERE Id IN (2, 9, 17);"
       "UPDATE ControlPoint SET ManualVentilation = 1 WHERE Id IN (5, 30);");
}

void BenchPlant::SetAnalogInputs(int base) const {
  // Channel c of terminal t is the 16-bit value at byte 4 t + 2 c.
  std::string image(4096, '\0');
  for (int ch = 0; ch < 2 * shape_.analog_in_terminals; ++ch) {
    // Masked to 15 bits. Example: base 40000 on channel 0 gives 40000 & 0x7FFF = 7232.
    const int value = (base + ch) & 0x7FFF;
    // Little-endian: the low byte comes first.
    image[2 * ch] = static_cast<char>(value & 0xFF);
    image[2 * ch + 1] = static_cast<char>(value >> 8);
  }
  const std::string tmp = File("input.img.tmp");
  std::ofstream(tmp, std::ios::binary) << image;
  // Written to a temporary file and then renamed, so a reader sees either the old image or the new
  // one whole, since rename replaces the file in one step on POSIX within one filesystem.
  std::filesystem::rename(tmp, File("input.img"));
}

}  // namespace kelva::bench
