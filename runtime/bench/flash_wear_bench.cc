// What the runtime writes to the controller's flash: bytes, syncs and
// transactions per second of a plant of 20 control points with 8 analog
// input channels whose values change every second and six events a second,
// over one hour of control cycles (the hourly event prune pass and the
// hourly valve log prune included), with log.db in its steady state (the
// event table at its 250,000-row bound, three days of valve log).
//
// Counted where SQLite writes its files (bench/counting_vfs.h): test.db and
// log.db with their rollback journals. The stand-in's output image file is
// not counted (WAGO's DAL writes no file). File system metadata (creating and
// deleting the journal of each transaction) is not in the bytes; the
// transactions per second are printed beside them.
//
// A fake clock moves one second per cycle, so the figures are the same on
// every run; the files live on a tmpfs by default so an hour of cycles takes
// well under a minute (the bytes do not depend on the medium).
//
//   flash_wear_bench [--hours N] [--warmup N] [--dir PARENT] [--events N] [--schema DIR]
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "runtime/bench/bench_plant.h"
#include "runtime/bench/counting_vfs.h"
#include "runtime/bus/address_tables.h"
#include "runtime/bus/scan.h"
#include "runtime/core/clock.h"
#include "runtime/core/json_writer.h"
#include "runtime/cycle/control_cycle.h"
#include "runtime/log/event_log.h"
#include "runtime/platform/standin.h"

namespace {

using kelva::bench::CountingVfs;
using kelva::bench::FileCounts;

struct Options {
  int hours = 1;
  int warmup = 600;
  double events = 6;  // per second, the plant's own and filler together
  std::string parent = "/dev/shm";
  std::string schema = KELVA_SCHEMA_DIR;
};

Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    const char* value = argv[i + 1];
    if (key == "--hours") {
      o.hours = std::max(1, std::atoi(value));
    } else if (key == "--warmup") {
      o.warmup = std::max(10, std::atoi(value));
    } else if (key == "--dir") {
      o.parent = value;
    } else if (key == "--events") {
      o.events = std::max(0.0, std::atof(value));
    } else if (key == "--schema") {
      o.schema = value;
    } else {
      std::fprintf(stderr,
                   "usage: %s [--hours N] [--warmup N] [--dir PARENT] [--events N] [--schema DIR]\n",
                   argv[0]);
      std::exit(2);
    }
  }
  return o;
}

constexpr int64_t kPrefillEvents = kelva::log::EventLog::kPruneRowCap;
constexpr double kPrefillValveRowsPerSecond = 0.12;

// Events of the kinds a plant writes most, in turn: the filler that brings
// the plant's own events up to the rate asked for, and the prefill.
struct Kind {
  int severity;
  const char* category;
  const char* code;
  const char* subject_type;
  const char* reason;
};
constexpr Kind kKinds[] = {
    {1, "output", "OUTPUT_APPLIED", "do", "WRITTEN"},
    {1, "valve", "VALVE_OPEN_CMD", "cp", "SCHEDULE"},
    {1, "output", "OUTPUT_APPLIED", "do", "WRITTEN"},
    {1, "valve", "VALVE_CLOSE_CMD", "cp", "DURATION_END"},
    {1, "queue", "QUEUE_WAIT", "cp", "VALVES_BUSY"},
    {1, "light", "LIGHT_ON", "lp", "WINDOW_1"},
    {1, "pressure", "PRESSURE_SETPOINT", "pc", "BLOCK"},
    {3, "config", "CONFIG_READ_FAILED", "sys", "QUERY_FAILED"},
};
constexpr int kKindCount = sizeof kKinds / sizeof kKinds[0];

void RecordFiller(kelva::log::EventLog& log, int64_t n) {
  const Kind& k = kKinds[n % kKindCount];
  log.Record({.severity = k.severity,
              .category = k.category,
              .code = k.code,
              .subject_type = k.subject_type,
              .subject_id = static_cast<int32_t>(2 + n % 20),
              .subject_name = "Rack 2 shelf 4",
              .block = 1,
              .output = "2.7",
              .reason = k.reason,
              .details = kelva::core::JsonObject().Str("valve", "immersion").Int("ms", 3).Finish()});
}

void Exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::fprintf(stderr, "flash wear bench: %s in %s\n", err ? err : "error", sql);
    std::exit(2);
  }
}

// Fills log.db (made by the runtime) to its steady state: kPrefillEvents
// events up to `now_s`, and three days and an hour of valve log rows.
void Prefill(const std::string& path, int64_t now_s, int64_t run_id) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) std::exit(2);
  Exec(db, "BEGIN; DELETE FROM AuditEvent; DELETE FROM ControlPointLogging;");
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO AuditEvent (Utc, Ms, MonoMs, RunId, Tick, Severity, Category, Code,"
                     " SubjectType, SubjectId, SubjectName, Block, Output, Reason, Details)"
                     " VALUES (?, 0, ?, ?, ?, ?, ?, ?, ?, ?, 'Rack 2 shelf 4', 1, '2.7', ?,"
                     " '{\"valve\":\"immersion\",\"ms\":3}')",
                     -1, &ins, nullptr);
  for (int64_t i = 0; i < kPrefillEvents; ++i) {
    const Kind& k = kKinds[i % kKindCount];
    const int64_t utc = now_s - (kPrefillEvents - i) / 6;
    sqlite3_bind_int64(ins, 1, utc);
    sqlite3_bind_int64(ins, 2, i * 166);
    sqlite3_bind_int64(ins, 3, run_id - 86400);
    sqlite3_bind_int64(ins, 4, i / 6);
    sqlite3_bind_int(ins, 5, k.severity);
    sqlite3_bind_text(ins, 6, k.category, -1, SQLITE_STATIC);
    sqlite3_bind_text(ins, 7, k.code, -1, SQLITE_STATIC);
    sqlite3_bind_text(ins, 8, k.subject_type, -1, SQLITE_STATIC);
    sqlite3_bind_int64(ins, 9, 2 + i % 20);
    sqlite3_bind_text(ins, 10, k.reason, -1, SQLITE_STATIC);
    if (sqlite3_step(ins) != SQLITE_DONE) std::exit(2);
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  sqlite3_prepare_v2(db,
                     "INSERT INTO ControlPointLogging (Timestamp, Name, Type, Block, Value, PostLAFBusy,"
                     " FastDrainageBusy) VALUES (?, ?, ?, 1, ?, 0, 0)",
                     -1, &ins, nullptr);
  const int64_t span = 3 * 86400 + 3600;
  const int64_t rows = static_cast<int64_t>(span * kPrefillValveRowsPerSecond);
  for (int64_t i = 0; i < rows; ++i) {
    const std::string when = kelva::log::LocalDateTime(now_s - span + i * span / rows);
    const std::string name = "Rack " + std::to_string(1 + i % 3) + " shelf " + std::to_string(1 + i % 8);
    sqlite3_bind_text(ins, 1, when.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 2, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(ins, 3, static_cast<int>(i % 2));
    sqlite3_bind_int(ins, 4, static_cast<int>((i / 2) % 2));
    if (sqlite3_step(ins) != SQLITE_DONE) std::exit(2);
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  Exec(db, "COMMIT;");
  sqlite3_close(db);
}

FileCounts Sum(const std::string& prefix) {
  FileCounts s;
  for (const auto& [name, c] : CountingVfs::counts()) {
    if (name.rfind(prefix, 0) != 0) continue;
    s.bytes += c.bytes;
    s.writes += c.writes;
    s.syncs += c.syncs;
    s.deletes += c.deletes;
    s.block_bytes += c.block_bytes;
  }
  return s;
}

int64_t Median(std::vector<int64_t> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kelva;
  const Options opt = Parse(argc, argv);
  CountingVfs::Install();
  CountingVfs::set_counting(false);
  bench::BenchPlant plant(opt.parent, opt.schema,
                          {.control_points = 20, .light_points = 8, .analog_in_terminals = 4,
                           .max_simultaneous_valves = 5});

  core::FakeClock clock(1'780'000'000'000, 1'000'000);  // a Thursday, mid-day UTC
  const int64_t run_id = clock.WallMs() / 1000;
  {
    // log.db as the runtime creates it, then filled to its steady state.
    log::EventLog creator(plant.File("log.db"), clock, run_id);
    creator.RecordValveRow({.name = "Rack 1 shelf 1"});
    RecordFiller(creator, 0);
    creator.Flush();
    Prefill(plant.File("log.db"), run_id, run_id);
  }
  log::EventLog log(plant.File("log.db"), clock, run_id);
  platform::Standin standin({plant.dir(), plant.File("dal.lock")});
  bus::AddressLists lists;
  {
    bus::SqliteAddressSink sink(plant.File("test.db"), clock);
    if (bus::Scan(standin.dal(), standin.kbus_info(), sink, &lists) != bus::kScanOk) {
      std::fprintf(stderr, "flash wear bench: the bus scan failed\n");
      return 2;
    }
  }
  standin.dal().Init();
  const int device = bus::FindBusDevice(standin.dal());
  if (device < 0 || standin.dal().OpenDevice(device) != 0) {
    std::fprintf(stderr, "flash wear bench: no bus device\n");
    return 2;
  }
  plant.Configure();
  cycle::ControlCycle cycle(cycle::CycleDeps{standin.dal(), standin.kbus_info(), standin.retain(), device,
                                             lists, clock, log, plant.File("test.db")});

  // Warm-up: first the plant's own events per second, without filler; then
  // an hour at the rate asked for, so the measured hour's prune pass deletes
  // an hour of events as in the steady state.
  int input = 1000;
  auto run = [&](int n, auto&& each) {
    for (int i = 0; i < n; ++i) {
      if (i % 150 == 0) plant.RearmManual();  // a page's write, not counted
      plant.SetAnalogInputs(input += 17);
      each(i);
      clock.Advance(1000);
    }
  };
  run(opt.warmup, [&](int) { cycle.Run(); });
  const long long before_own = plant.QueryInt("log.db", "SELECT MAX(Id) FROM AuditEvent");
  run(opt.warmup, [&](int) { cycle.Run(); });
  const double own = static_cast<double>(plant.QueryInt("log.db", "SELECT MAX(Id) FROM AuditEvent") -
                                         before_own) / opt.warmup;
  // Filler up to the rate asked for: what is due by the end of cycle `i` of
  // a run that began at event `first`, less what is written, what is queued
  // and the plant's own events to come.
  int64_t filler_n = 0;
  auto fill = [&](int i, long long first) {
    const double written =
        static_cast<double>(plant.QueryInt("log.db", "SELECT MAX(Id) FROM AuditEvent") - first);
    for (double due = opt.events * (i + 1) - written - static_cast<double>(log.ring().size()) - own;
         due >= 1; due -= 1) {
      RecordFiller(log, ++filler_n);
    }
  };
  const long long warm_first = plant.QueryInt("log.db", "SELECT MAX(Id) FROM AuditEvent");
  run(3600, [&](int i) {
    fill(i, warm_first);
    cycle.Run();
  });

  const int cycles = opt.hours * 3600;
  const long long ids_before = plant.QueryInt("log.db", "SELECT MAX(Id) FROM AuditEvent");
  const long long rows_before = plant.QueryInt("log.db", "SELECT MAX(Id) FROM ControlPointLogging");
  const long long valve_rows_kept_before = plant.QueryInt("log.db", "SELECT COUNT(*) FROM ControlPointLogging");
  CountingVfs::Reset();
  std::vector<int64_t> flush_cycle_bytes, test_cycle_bytes;
  int64_t prune_cycles = 0, prune_log_bytes = 0, valve_prune_bytes = 0, valve_prunes = 0;
  run(cycles, [&](int i) {
    fill(i, ids_before);
    const bool pruning_before = log.prune_pass_open();
    const FileCounts log0 = Sum("log.db"), test0 = Sum("test.db");
    CountingVfs::set_counting(true);
    cycle.Run();
    CountingVfs::set_counting(false);
    const int64_t log_bytes = Sum("log.db").bytes - log0.bytes;
    test_cycle_bytes.push_back(Sum("test.db").bytes - test0.bytes);
    if (pruning_before || log.prune_pass_open()) {
      ++prune_cycles;
      prune_log_bytes += log_bytes;
    } else {
      flush_cycle_bytes.push_back(log_bytes);
    }
    if (i % 3600 == 1800) {  // the main thread's hourly valve log prune
      const int64_t b0 = Sum("log.db").bytes;
      CountingVfs::set_counting(true);
      log::EventLog::PruneValveLog(plant.File("log.db"), clock);
      CountingVfs::set_counting(false);
      valve_prune_bytes += Sum("log.db").bytes - b0;
      ++valve_prunes;
    }
  });
  const double seconds = cycles;
  const long long events = plant.QueryInt("log.db", "SELECT MAX(Id) FROM AuditEvent") - ids_before;
  const long long valve_rows = plant.QueryInt("log.db", "SELECT MAX(Id) FROM ControlPointLogging") - rows_before;
  const long long valve_rows_kept = plant.QueryInt("log.db", "SELECT COUNT(*) FROM ControlPointLogging");
  const long long kept = plant.QueryInt("log.db", "SELECT COUNT(*) FROM AuditEvent");
  const long long page_size = plant.QueryInt("log.db", "PRAGMA page_size");

  std::printf("plant     %d control points, %d light points, %d analog inputs changing every second\n",
              plant.shape().control_points, plant.shape().light_points,
              2 * plant.shape().analog_in_terminals);
  std::printf("cycles    %d measured (%d h) after %d warm-up, files in %s\n", cycles, opt.hours,
              2 * opt.warmup + 3600, plant.dir().c_str());
  std::printf("events    %.2f per second (%.2f the plant's own, the rest filler), %.3f valve log rows\n",
              static_cast<double>(events) / seconds, own, static_cast<double>(valve_rows) / seconds);
  std::printf("log.db    page size %lld, %lld events kept, valve log %lld -> %lld rows\n", page_size, kept,
              valve_rows_kept_before, valve_rows_kept);
  int64_t total = 0, total_blocks = 0;
  std::printf("%-16s %10s %16s %9s %8s %13s\n", "per second", "bytes", "in 4 KiB blocks", "writes", "syncs",
              "transactions");
  for (const char* file : {"test.db", "test.db-journal", "log.db", "log.db-journal"}) {
    const auto it = CountingVfs::counts().find(file);
    const FileCounts c = it == CountingVfs::counts().end() ? FileCounts{} : it->second;
    total += c.bytes;
    total_blocks += c.block_bytes;
    std::printf("%-16s %10.0f %16.0f %9.2f %8.2f %13.2f\n", file, static_cast<double>(c.bytes) / seconds,
                static_cast<double>(c.block_bytes) / seconds, static_cast<double>(c.writes) / seconds,
                static_cast<double>(c.syncs) / seconds, static_cast<double>(c.deletes) / seconds);
  }
  const int64_t flush_median = Median(flush_cycle_bytes);
  std::printf("per cycle  log.db median %lld bytes (flush), test.db median %lld bytes (analog values)\n",
              static_cast<long long>(flush_median), static_cast<long long>(Median(test_cycle_bytes)));
  std::printf("prune      event pass %lld cycles, %.0f bytes/s above their flushes; valve log %lld run(s), "
              "%.0f bytes/s\n",
              static_cast<long long>(prune_cycles),
              static_cast<double>(prune_log_bytes - prune_cycles * flush_median) / seconds,
              static_cast<long long>(valve_prunes), static_cast<double>(valve_prune_bytes) / seconds);
  std::printf("total     %.0f bytes/s (%.2f GB a day); in 4 KiB blocks %.0f bytes/s (%.2f GB a day)\n",
              static_cast<double>(total) / seconds, static_cast<double>(total) / seconds * 86400 / 1e9,
              static_cast<double>(total_blocks) / seconds,
              static_cast<double>(total_blocks) / seconds * 86400 / 1e9);
  return 0;
}
