// One control cycle of a realistic plant (48 control points, 8 light points,
// the pressure controller; see bench_plant.h) over the stand-in bus, a real
// test.db and a real log.db. The cycles run one after the other with a fake
// clock moved by one second each. The warm-up of 600 cycles takes the plant
// to its first scheduled immersions (the shortest interval is ten minutes),
// so the measured cycles open, close and queue valves; it prints the CPU
// time of the cycle thread per cycle (median, 90th percentile, worst), the
// wall time (which adds the syncs of the log flush and the disk) and what
// the cycles wrote.
//
// Under callgrind (run-cycle-bench --callgrind) only the measured cycles are
// collected: the program toggles collection around each cycle and dumps one
// profile part per cycle, so each part is the cost of one cycle.
//
//   control_cycle_bench [--cycles N] [--warmup N] [--dir PARENT] [--schema DIR]
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_TOGGLE_COLLECT
#define CALLGRIND_DUMP_STATS
#endif

#include "runtime/bench/bench_plant.h"
#include "runtime/bus/address_tables.h"
#include "runtime/bus/scan.h"
#include "runtime/core/clock.h"
#include "runtime/cycle/control_cycle.h"
#include "runtime/log/event_log.h"
#include "runtime/platform/standin.h"

namespace {

struct Options {
  int cycles = 300;
  int warmup = 600;
  std::string parent;
  std::string schema = KELVA_SCHEMA_DIR;
};

Options Parse(int argc, char** argv) {
  Options o;
  const char* tmp = std::getenv("TMPDIR");
  o.parent = tmp && *tmp ? tmp : "/var/tmp";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    const char* value = argv[i + 1];
    if (key == "--cycles") {
      o.cycles = std::max(1, std::atoi(value));
    } else if (key == "--warmup") {
      o.warmup = std::max(0, std::atoi(value));
    } else if (key == "--dir") {
      o.parent = value;
    } else if (key == "--schema") {
      o.schema = value;
    } else {
      std::fprintf(stderr, "usage: %s [--cycles N] [--warmup N] [--dir PARENT] [--schema DIR]\n", argv[0]);
      std::exit(2);
    }
  }
  return o;
}

int64_t Ns(clockid_t id) {
  timespec t{};
  clock_gettime(id, &t);
  return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

double Ms(int64_t ns) { return static_cast<double>(ns) / 1e6; }

int64_t Usec(const timeval& t) { return int64_t{t.tv_sec} * 1'000'000 + t.tv_usec; }

void PrintStats(const char* what, std::vector<int64_t> ns) {
  std::sort(ns.begin(), ns.end());
  const size_t n = ns.size();
  int64_t sum = 0;
  for (int64_t v : ns) sum += v;
  std::printf("%-9s median %.3f ms  p90 %.3f ms  worst %.3f ms  mean %.3f ms\n", what, Ms(ns[n / 2]),
              Ms(ns[n * 9 / 10]), Ms(ns[n - 1]), Ms(sum / static_cast<int64_t>(n)));
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kelva;
  const Options opt = Parse(argc, argv);
  bench::BenchPlant plant(opt.parent, opt.schema);

  core::FakeClock clock(1'780'000'000'000, 1'000'000);  // a Thursday, mid-day UTC
  log::EventLog log(plant.File("log.db"), clock, clock.WallMs() / 1000);
  platform::Standin standin({plant.dir(), plant.File("dal.lock")});
  bus::AddressLists lists;
  {
    bus::SqliteAddressSink sink(plant.File("test.db"), clock);
    if (bus::Scan(standin.dal(), standin.kbus_info(), sink, &lists) != bus::kScanOk) {
      std::fprintf(stderr, "control cycle bench: the bus scan failed\n");
      return 2;
    }
  }
  standin.dal().Init();
  const int device = bus::FindBusDevice(standin.dal());
  if (device < 0 || standin.dal().OpenDevice(device) != 0) {
    std::fprintf(stderr, "control cycle bench: no bus device\n");
    return 2;
  }
  plant.Configure();
  cycle::ControlCycle cycle(cycle::CycleDeps{standin.dal(), standin.kbus_info(), standin.retain(), device,
                                             lists, clock, log, plant.File("test.db")});

  for (int i = 0; i < opt.warmup; ++i) {
    cycle.Run();
    clock.Advance(1000);
  }
  const long long rows_before = plant.QueryInt("log.db", "SELECT COUNT(*) FROM ControlPointLogging");
  const long long events_before = plant.QueryInt("log.db", "SELECT COUNT(*) FROM AuditEvent");

  std::vector<int64_t> cpu, wall;
  cpu.reserve(opt.cycles);
  wall.reserve(opt.cycles);
  int64_t user_us = 0, sys_us = 0;
  int most_open = 0, most_queued = 0;
  for (int i = 0; i < opt.cycles; ++i) {
    // Staff switch manual commands on again now and then, as a page would.
    if (i % 150 == 0) plant.RearmManual();
    rusage r0{}, r1{};
    getrusage(RUSAGE_THREAD, &r0);
    const int64_t c0 = Ns(CLOCK_THREAD_CPUTIME_ID);
    const int64_t w0 = Ns(CLOCK_MONOTONIC);
    CALLGRIND_TOGGLE_COLLECT;
    cycle.Run();
    CALLGRIND_TOGGLE_COLLECT;
    CALLGRIND_DUMP_STATS;  // one profile part per cycle
    const int64_t w1 = Ns(CLOCK_MONOTONIC);
    const int64_t c1 = Ns(CLOCK_THREAD_CPUTIME_ID);
    getrusage(RUSAGE_THREAD, &r1);
    cpu.push_back(c1 - c0);
    wall.push_back(w1 - w0);
    user_us += Usec(r1.ru_utime) - Usec(r0.ru_utime);
    sys_us += Usec(r1.ru_stime) - Usec(r0.ru_stime);
    int open = 0, queued = 0;
    for (const plant::ValveState& v : cycle.plant().valves()) {
      open += v.open;
      queued += v.queue_position > 0;
    }
    most_open = std::max(most_open, open);
    most_queued = std::max(most_queued, queued);
    clock.Advance(1000);
  }

  const long long rows = plant.QueryInt("log.db", "SELECT COUNT(*) FROM ControlPointLogging");
  const long long events = plant.QueryInt("log.db", "SELECT COUNT(*) FROM AuditEvent");
  std::printf(
      "plant     %d control points (%zu valves), %d light points, pressure controller, "
      "limit %d valves\n",
      plant.shape().control_points, cycle.plant().valves().size(), plant.shape().light_points,
      plant.shape().max_simultaneous_valves);
  std::printf("cycles    %d measured after %d warm-up, files in %s\n", opt.cycles, opt.warmup,
              plant.dir().c_str());
  PrintStats("cpu", cpu);
  PrintStats("wall", wall);
  std::printf("cpu split user %.3f ms  system %.3f ms per cycle (getrusage)\n",
              static_cast<double>(user_us) / 1000.0 / opt.cycles,
              static_cast<double>(sys_us) / 1000.0 / opt.cycles);
  std::printf(
      "written   %.2f valve log rows and %.2f events per cycle; at most %d valves open "
      "and %d queued\n",
      static_cast<double>(rows - rows_before) / opt.cycles,
      static_cast<double>(events - events_before) / opt.cycles, most_open, most_queued);
  return 0;
}
