/*
 * Loads the control cycle's configuration from the database into plant structures and writes
 * single control point fields back. Each read prepares a query built from string table texts,
 * steps it through Query and converts columns with the Int, Real and Text helpers. Rows collect in
 * a local value that replaces *out only when the query ran to its end without error.
 * ReadControlPoints is the only read with two queries: inside one transaction it first loads every
 * run condition into a map by Id, then reads the control point join and resolves each point's five
 * run condition Ids against that map.
 */
#include "runtime/store/config_store.h"

#include <map>
#include <string>

#include "runtime/strings/strings.h"

namespace kelva::store {
namespace {

// The columns of one run condition, in the order of ReadBlock.
constexpr strings::Id kRunConditionColumns[] = {strings::kColumnId,
                                                strings::kColumnRunPeriod,
                                                strings::kColumnImmersionFrequency,
                                                strings::kColumnImmersionDuration,
                                                strings::kColumnImmersionPressure,
                                                strings::kColumnVentilationFrequency,
                                                strings::kColumnVentilationDuration,
                                                strings::kColumnVentilationPressure,
                                                strings::kColumnPostLAFImmersionActive,
                                                strings::kColumnFastDrainageActive,
                                                strings::kColumnFastDrainageStart,
                                                strings::kColumnFastDrainageDuration,
                                                strings::kColumnFastDrainagePressure,
                                                strings::kColumnImmersionFrequencyVariationActive,
                                                strings::kColumnImmersionFrequencyVariationStart,
                                                strings::kColumnImmersionFrequencyVariationValue,
                                                strings::kColumnImmersionFrequencyVariationInterval,
                                                strings::kColumnVentilationFrequencyVariationActive,
                                                strings::kColumnVentilationFrequencyVariationStart,
                                                strings::kColumnVentilationFrequencyVariationValue,
                                                strings::kColumnVentilationFrequencyVariationInterval,
                                                strings::kColumnImmersionDurationVariationActive,
                                                strings::kColumnImmersionDurationVariationStart,
                                                strings::kColumnImmersionDurationVariationValue,
                                                strings::kColumnImmersionDurationVariationInterval,
                                                strings::kColumnVentilationDurationVariationActive,
                                                strings::kColumnVentilationDurationVariationStart,
                                                strings::kColumnVentilationDurationVariationValue,
                                                strings::kColumnVentilationDurationVariationInterval};
// Join columns 0 to 8 are the point's own fields: Id, name, active, two manual flags and two
// module and channel pairs. The five run condition Ids follow at columns 9 to 13.
constexpr int kFixedColumns = 9;

// The control point join returns, per point, its addresses and the Ids of
// its five run conditions (the inner joins leave out points whose rows are
// gone); the run conditions' own columns come once per run condition from a
// second query in the same read transaction. One join over all 154 columns
// cost about half of every cycle's instructions in preparing it alone.
std::string JoinSql() {
  std::string sql = strings::Text(strings::kSqlSelectControlPoints);
  // The select list ends with the Id of each of the five run condition aliases, numbered 1 to 5,
  // so these Ids land at columns kFixedColumns to kFixedColumns + 4.
  for (int r = 1; r <= 5; ++r) {
    sql += strings::Text(strings::kSqlRunConditionAlias) + std::to_string(r) +
           strings::Text(strings::kSqlColumnDot) + strings::Text(strings::kColumnId);
  }
  sql += strings::Text(strings::kSqlFromControlPoints);
  // Alias number n is appended after three of the fixed texts in each join, so those texts must
  // expect a number to follow them.
  for (int r = 1; r <= 5; ++r) {
    const std::string n = std::to_string(r);
    sql += strings::Text(strings::kSqlJoinRunCondition) + n + strings::Text(strings::kSqlJoinRunConditionOn) +
           n + strings::Text(strings::kSqlJoinRunConditionId) + n + strings::Text(strings::kColumnId);
  }
  return sql + strings::Text(strings::kSqlWhereControlPoints);
}

// Lists the columns in kRunConditionColumns order, so column i of each row is the offset i that
// ReadBlock reads. Reordering the array without changing ReadBlock would shift every field.
std::string RunConditionsSql() {
  std::string sql = strings::Text(strings::kSqlSelect);
  for (const strings::Id c : kRunConditionColumns) {
    // A comma goes before every column but the first, so the list has neither a leading nor a
    // trailing comma.
    if (c != kRunConditionColumns[0]) sql += strings::Text(strings::kSqlComma);
    sql += strings::Text(c);
  }
  return sql + strings::Text(strings::kSqlFromRunConditions);
}

int32_t Int(sqlite3_stmt* s, int col) { return sqlite3_column_int(s, col); }
// Stored values are read as double and narrowed to float, so a value such as 0.8 comes back only
// to float precision.
float Real(sqlite3_stmt* s, int col) { return static_cast<float>(sqlite3_column_double(s, col)); }
std::string Text(sqlite3_stmt* s, int col) {
  // A NULL column yields a null pointer here and becomes an empty string, so the result is never
  // built from null.
  const unsigned char* t = sqlite3_column_text(s, col);
  return t ? reinterpret_cast<const char*>(t) : "";
}

// Fills the block records of both valve kinds from one run condition.
void ReadBlock(sqlite3_stmt* s, int c, plant::BlockRecord* imm, plant::BlockRecord* vent) {
  // Both valve kinds get the same run condition Id, period, post_laf flag and fast drainage
  // fields. Only frequency, duration, pressure and the variations differ by kind.
  for (plant::BlockRecord* b : {imm, vent}) {
    b->run_condition_id = Int(s, c + 0);
    b->run_period = Int(s, c + 1);
    b->post_laf_active = Int(s, c + 8);
    b->fast_drainage_active = Int(s, c + 9);
    b->fast_drainage_start = Int(s, c + 10);
    b->fast_drainage_duration = Int(s, c + 11);
    b->fast_drainage_pressure = Real(s, c + 12);
  }
  // Immersion takes columns c+2 to c+4 and ventilation takes c+5 to c+7. For example, with c = 0,
  // a row with ImmersionFrequency 10 and VentilationFrequency 20 gives imm->frequency 10 and
  // vent->frequency 20.
  imm->frequency = Int(s, c + 2);
  imm->duration = Int(s, c + 3);
  imm->pressure = Real(s, c + 4);
  vent->frequency = Int(s, c + 5);
  vent->duration = Int(s, c + 6);
  vent->pressure = Real(s, c + 7);
  // Variations: frequency at c+13 (immersion) / c+17 (ventilation), duration
  // at c+21 / c+25, each Active, Start, Value, Interval.
  auto variation = [&](plant::BlockRecord* b, int freq, int dur) {
    b->frequency_variation_active = Int(s, freq);
    b->frequency_variation_start = Int(s, freq + 1);
    b->frequency_variation_value = Int(s, freq + 2);
    b->frequency_variation_interval = Int(s, freq + 3);
    b->duration_variation_active = Int(s, dur);
    b->duration_variation_start = Int(s, dur + 1);
    b->duration_variation_value = Int(s, dur + 2);
    b->duration_variation_interval = Int(s, dur + 3);
  };
  // With c = 0, immersion reads columns 13 to 16 and 21 to 24, and ventilation reads 17 to 20 and
  // 25 to 28; column 28 is the last of the 29 listed columns.
  variation(imm, c + 13, c + 21);
  variation(vent, c + 17, c + 25);
}

// Steps a query to its end, calling `row` for each row; false on an error.
template <typename F>
bool Query(db::Db& db, const char* sql, F&& row) {
  // A statement that fails to prepare, for instance because its table is missing, returns false
  // before any row is stepped.
  db::Stmt s = db.Prepare(sql);
  if (!s) return false;
  for (;;) {
    const int rc = sqlite3_step(s.get());
    if (rc == SQLITE_DONE) return true;
    // Any other result code, such as a busy or locked database, ends with false. Rows already
    // handed to `row` stay delivered, which is why callers collect into a local value and copy it
    // out only on success.
    if (rc != SQLITE_ROW) return false;
    row(s.get());
  }
}

}  // namespace

bool ReadControlPoints(db::Db& db, std::vector<plant::ControlPointConfig>* out) {
  // Built on the first call and reused on every later call.
  static const std::string join_sql = JoinSql();
  static const std::string run_conditions_sql = RunConditionsSql();
  struct Blocks {
    plant::BlockRecord by_kind[2];
  };
  // Keyed by run condition Id. Each entry holds that condition's immersion and ventilation
  // records, which the join's callback copies out for every point naming it.
  std::map<int32_t, Blocks> run_conditions;
  std::vector<plant::ControlPointConfig> rows;
  // Both queries see one state of the file: a run condition a page adds and
  // points a control point to in between cannot be missing.
  if (!db.Exec(strings::Text(strings::kSqlBegin))) return false;
  // Run conditions are read first so the join's callback can resolve every Id it sees. A repeated
  // Id would overwrite the earlier entry.
  bool ok = Query(db, run_conditions_sql.c_str(), [&](sqlite3_stmt* s) {
    Blocks& b = run_conditions[Int(s, 0)];
    ReadBlock(s, 0, &b.by_kind[plant::kImmersion], &b.by_kind[plant::kVentilation]);
  });
  // Skipped when the first query failed; ok then stays false and the transaction is rolled back.
  ok = ok && Query(db, join_sql.c_str(), [&](sqlite3_stmt* s) {
    plant::ControlPointConfig c;
    c.id = Int(s, 0);
    c.name = Text(s, 1);
    c.active = Int(s, 2);
    c.manual[0] = Int(s, 3);
    c.manual[1] = Int(s, 4);
    c.output_module[0] = Int(s, 5);
    c.output_channel[0] = Int(s, 6);
    c.output_module[1] = Int(s, 7);
    c.output_channel[1] = Int(s, 8);
    for (int r = 0; r < 5; ++r) {
      // Run condition r+1's Id is at column 9 + r; for example, r = 3 reads column 12, the fourth
      // Id.
      const auto it = run_conditions.find(Int(s, kFixedColumns + r));
      // Returning here means c is never pushed, so such a point is left out rather than kept with
      // default blocks.
      if (it == run_conditions.end()) return;  // cannot happen within the transaction
      // Both kind records are copied into slot r, so points sharing one run condition each get
      // their own copies.
      for (int kind : {plant::kImmersion, plant::kVentilation}) c.blocks[kind][r] = it->second.by_kind[kind];
    }
    rows.push_back(std::move(c));
  });
  // Ends the read transaction (it holds no write lock, so this cannot wait).
  sqlite3_exec(db.handle(), strings::Text(ok ? strings::kSqlCommit : strings::kSqlRollback), nullptr, nullptr,
               nullptr);
  // Only a fully read set replaces the caller's vector; on failure the previous configuration
  // stays in place.
  if (ok) *out = std::move(rows);
  return ok;
}

bool ReadLightPoints(db::Db& db, std::vector<plant::LightPoint>* out) {
  // Collected locally, so an empty table gives an empty vector and true, while a failed query
  // leaves *out as it was.
  std::vector<plant::LightPoint> rows;
  const bool ok =
      Query(db, strings::Text(strings::kSqlSelectLightPoints), [&](sqlite3_stmt* s) {
        plant::LightPoint lp;
        lp.id = Int(s, 0);
        lp.name = Text(s, 1);
        lp.active = Int(s, 2);
        lp.output_module = Int(s, 3);
        lp.output_channel = Int(s, 4);
        // Three windows of five columns each start at column 5, so window w uses columns 5+5w to
        // 9+5w; window 2, for example, reads 15 to 19.
        for (int w = 0; w < 3; ++w) {
          lp.windows[w] = {Int(s, 5 + w * 5), Int(s, 6 + w * 5), Int(s, 7 + w * 5),
                           Int(s, 8 + w * 5), Int(s, 9 + w * 5)};
        }
        rows.push_back(std::move(lp));
      });
  if (ok) *out = std::move(rows);
  return ok;
}

bool ReadGlobalParameters(db::Db& db, plant::GlobalParameters* out) {
  bool found = false;
  // Fields are written straight into *out as each row arrives, so when there are several rows the
  // last one's values stand.
  const bool ok = Query(db, strings::Text(strings::kSqlSelectGlobalParameters), [&](sqlite3_stmt* s) {
    out->post_laf_start = sqlite3_column_int64(s, 0);
    out->post_laf_duration = sqlite3_column_int64(s, 1);
    out->post_laf_pressure = sqlite3_column_double(s, 2);
    out->max_simultaneous_valves = sqlite3_column_int64(s, 3);
    found = true;
  });
  // An empty result counts as failure, since found becomes true only once a row has been stepped.
  return ok && found;
}

bool ReadPressureController(db::Db& db, PressureController* out) {
  PressureController pc;
  // With no row, pc keeps its defaults (id 0) and is still copied out with true. With several
  // rows, the last one wins.
  const bool ok = Query(db, strings::Text(strings::kSqlSelectPressureController), [&](sqlite3_stmt* s) {
    pc = {Int(s, 0), sqlite3_column_double(s, 1), sqlite3_column_double(s, 2), Int(s, 3), Int(s, 4)};
  });
  if (ok) *out = pc;
  return ok;
}

bool WriteControlPoint(db::Db* db, const plant::PendingWrite& w) {
  if (db == nullptr) return false;
  // Kind 1 selects the active update and kind 2 the manual immersion update. Every other kind, not
  // just 3, selects the manual ventilation update.
  const char* sql = strings::Text(w.kind == 1   ? strings::kSqlUpdateActive
                                  : w.kind == 2 ? strings::kSqlUpdateManualImmersion
                                                : strings::kSqlUpdateManualVentilation);
  db::Stmt s = db->Prepare(sql);
  if (!s) return false;
  // Parameter 1 is the new value and parameter 2 the point's Id, so kind 1 with value 0 for point
  // 2 sets that point's Active to 0.
  s.Bind(1, int64_t{w.value}).Bind(2, int64_t{w.control_point_id});
  // The outcome is StepUpdate's; while another connection holds an exclusive lock it is false, as
  // the test shows.
  return db->StepUpdate(s);
}

}  // namespace kelva::store
