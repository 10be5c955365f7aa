// One control cycle's log write on a real log.db: a typical cycle (a few
// events and valve rows) and a heavy one (a full minute of backlog after an
// outage). Reports the time per flush; run under `strace -f -c -e
// trace=fsync,fdatasync` to count the syncs per commit for SQLite's default
// synchronous=FULL with the rollback journal.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "runtime/core/clock.h"
#include "runtime/core/json_writer.h"
#include "runtime/log/event_log.h"

namespace {

using kelva::log::EventLog;

void QueueCycle(EventLog& log, int events, int valve_rows) {
  for (int i = 0; i < events; ++i) {
    log.Record({.severity = kelva::log::kInfo,
                .category = "output",
                .code = "OUTPUT_APPLIED",
                .subject_type = "do",
                .subject_id = 2 + i,
                .output = "3.7",
                .reason = "WRITTEN",
                .details = kelva::core::JsonObject().Str("owner", "cp 12 immersion").Int("ms", 3).Finish()});
  }
  for (int i = 0; i < valve_rows; ++i) {
    log.RecordValveRow({.name = "Rack 3 shelf 2", .type = i % 2, .block = 1, .open = 1});
  }
}

// Bytes this process has passed to write(2) so far (journal and database).
int64_t WrittenBytes() {
  std::ifstream in("/proc/self/io");
  std::string key;
  int64_t value = 0;
  while (in >> key >> value) {
    if (key == "wchar:") return value;
  }
  return 0;
}

void BM_Flush(benchmark::State& state) {
  char tmpl[] = "/tmp/kelva-log-bench-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  kelva::core::SystemClock clock;
  EventLog log(dir + "/log.db", clock, 1);
  const int events = static_cast<int>(state.range(0));
  const int rows = static_cast<int>(state.range(1));
  double worst_ms = 0;
  int64_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    QueueCycle(log, events, rows);
    const int64_t before = WrittenBytes();
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    log.Flush();
    const auto end = std::chrono::steady_clock::now();
    state.PauseTiming();
    bytes += WrittenBytes() - before;
    worst_ms = std::max(worst_ms, std::chrono::duration<double, std::milli>(end - start).count());
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * (events + rows));
  state.counters["worst_ms"] = worst_ms;
  state.counters["bytes_per_flush"] =
      benchmark::Counter(static_cast<double>(bytes) / static_cast<double>(state.iterations()));
  std::filesystem::remove_all(dir);
}

// typical: 6 events + 2 valve rows; heavy: 400 events + 100 valve rows.
BENCHMARK(BM_Flush)->Args({6, 2})->Args({400, 100})->Unit(benchmark::kMillisecond)
    ->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true)
    ->ComputeStatistics("max", [](const std::vector<double>& v) {
      return *std::max_element(v.begin(), v.end());
    });

}  // namespace

BENCHMARK_MAIN();
