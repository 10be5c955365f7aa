// cropctlbasic: start-up, bus scan, the main thread's push loop and the
// control cycle thread, which runs cycle::ControlCycle once per monotonic
// second. The main thread does no database work of its own while the loop
// runs: the hourly valve log prune and the weekly reboot go to a background
// worker.
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "runtime/bus/address_tables.h"
#include "runtime/bus/scan.h"
#include "runtime/cycle/control_cycle.h"
#include "runtime/core/clock.h"
#include "runtime/core/json_writer.h"
#include "runtime/log/event_log.h"
#include "runtime/platform/standin.h"
#include "runtime/platform/system.h"
#include "runtime/process/background.h"
#include "runtime/process/cycle_thread.h"
#include "runtime/process/weekly_reboot.h"
#include "runtime/strings/strings.h"

namespace {

using namespace kelva;

// The version marker is kept plain in the program file for the updater and
// the web pages to find.
[[gnu::used]] const char kVersionMarker[] = "PLC_VER=15.0.1";
// Tells the updater and the web pages that this build writes the event log.
// The statement itself is in the string table; this copy is only the marker.
[[gnu::used]] const char kEventLogMarker[] = "CREATE TABLE IF NOT EXISTS AuditEvent";
constexpr char kVersion[] = "15.0.1";
using strings::Text;
constexpr size_t kRetainSlot = 40;
// The main thread's push loop keeps the terminal bus alive every millisecond
// and must not be held up by anything in user space: SCHED_FIFO at a low
// real-time priority (20) puts it above every ordinary process (web server,
// PHP, sqlite3 over SSH) yet below the kernel's interrupt threads (50). The
// control cycle thread runs below it (process::CycleThread::kPriority, 10):
// its database and evaluation work must finish within the second even while
// the web pages are busy, but never delays a push.
constexpr int kMainPriority = 20;

std::string StartupMessage() {
  std::ifstream in(Text(strings::kStartupMessageFile));
  std::string line;
  if (!in || !std::getline(in, line)) return {};
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line.substr(0, 39);
}

platform::StandinPaths PlatformPaths() {
  const char* dir = std::getenv(Text(strings::kKbusDirVariable));
  return {dir && *dir ? dir : Text(strings::kKbusDirDefault), Text(strings::kDalLock)};
}

log::Event Exit(const char* code, int value) {
  return {.severity = log::kCritical,
          .category = Text(strings::kCategorySystem),
          .code = code,
          .details = core::JsonObject().Int(Text(strings::kKeyExit), value).Finish()};
}

struct Runtime {
  core::SystemClock clock;
  const int64_t start_mono_ms = clock.MonoMs();
  platform::Standin platform{PlatformPaths()};
  platform::StandinSystem system{PlatformPaths().dir};
  log::EventLog log{Text(strings::kLogDbPath), clock, clock.WallMs() / 1000};
  bus::AddressLists lists;
  int device = -1;
};

// Written straight into log.db, flushed to disk, then the controller
// restarts. Once per run: the stand-in's reboot returns. Runs on the
// background worker, so the push loop goes on until the reboot takes the
// controller down.
void WeeklyReboot(Runtime& rt) {
  rt.log.WriteDirect({.severity = log::kNotice,
                      .category = Text(strings::kCategorySystem),
                      .code = Text(strings::kCodeSundayReboot),
                      .reason = Text(strings::kReasonSchedule)});
  rt.system.Sync();
  rt.system.Reboot();
}

// Hands `job` to the background worker, or runs it here when there is none.
void OffThePushLoop(process::Background& background, std::function<void()> job) {
  if (!background.Post(job)) job();
}

int MainLoop(Runtime& rt) {
  platform::Dal& dal = rt.platform.dal();
  dal.Init();
  dal.ScanDevices();
  rt.device = bus::FindBusDevice(dal);
  if (rt.device < 0) {
    dal.End();
    return -1;
  }
  sched_param param{};
  param.sched_priority = kMainPriority;
  sched_setscheduler(0, SCHED_FIFO, &param);
  if (dal.OpenDevice(rt.device) != 0) {
    dal.End();
    return -2;
  }
  if (dal.SetApplicationState(1) != 0) {
    dal.CloseDevice(rt.device);
    dal.End();
    return -3;
  }
  process::Background background;
  // The cycle and its thread live on the heap: a thread that does not stop
  // in time may still be inside a cycle, and then neither is freed (see
  // EndRun).
  auto control = std::make_unique<cycle::ControlCycle>(
      cycle::CycleDeps{.dal = dal,
                       .kbus_info = rt.platform.kbus_info(),
                       .retain = rt.platform.retain(),
                       .device_id = rt.device,
                       .lists = rt.lists,
                       .clock = rt.clock,
                       .log = rt.log,
                       .test_db_path = Text(strings::kTestDbPath)});
  auto cycles = std::make_unique<process::CycleThread>(rt.clock, [c = control.get()] { c->Run(); });
  // Stops the cycle thread; true when it has ended. A thread still inside a
  // cycle after the limit keeps everything it uses: the cycle and the
  // thread object are let go of, never freed, and the device stays open.
  // The process ends right after the exit event, taking the thread with it.
  auto stopped = [&] {
    if (cycles->Stop()) return true;
    (void)control.release();
    (void)cycles.release();
    return false;
  };
  int64_t last_second = rt.clock.MonoMs() / 1000;
  bool started = false;
  bool reboot_requested = false;
  int seconds = 0;
  int code = 0;
  for (;;) {
    rt.clock.SleepMs(1);
    int result = 0;
    if (dal.CallDeviceSpecific(rt.device, platform::kPushFunction, &result) != 0) {
      code = -4;
      break;
    }
    if (result != 0) {
      code = -5;
      break;
    }
    dal.Broadcast(1000, 1000);
    const int64_t second = rt.clock.MonoMs() / 1000;
    if (second <= last_second) continue;
    last_second = second;
    if (!started) {
      started = true;
      if (const int failed = cycles->Start(); failed != 0) {
        stopped();  // a thread that runs undetached must not outlive what it uses
        return failed;
      }
    }
    if (++seconds >= 3600) {
      OffThePushLoop(background, [&rt] { log::EventLog::PruneValveLog(Text(strings::kLogDbPath), rt.clock); });
      seconds = 0;
    }
    if (!reboot_requested &&
        process::WeeklyRebootDue(rt.clock.WallMs(), rt.clock.MonoMs() - rt.start_mono_ms)) {
      reboot_requested = true;
      OffThePushLoop(background, [&rt] { WeeklyReboot(rt); });
    }
  }
  // No cycle may touch the device once it is closed.
  if (stopped()) {
    dal.CloseDevice(rt.device);
    dal.End();
  }
  return code;
}

int RetainReset() {
  platform::Standin platform(PlatformPaths());
  platform::RetainMemory& retain = platform.retain();
  if (retain.Open()) {
    std::memset(retain.data(), 0, retain.size() / kRetainSlot * kRetainSlot);
    retain.Close();
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2) {
    return std::strcmp(argv[1], Text(strings::kRetainResetWord)) == 0 ? RetainReset() : 255;
  }
  static Runtime rt;
  rt.log.Record({.severity = log::kNotice,
                 .category = Text(strings::kCategorySystem),
                 .code = Text(strings::kCodeRuntimeStart),
                 .reason = Text(strings::kReasonStart),
                 .details = core::JsonObject()
                                .Str(Text(strings::kKeyVersion), kVersion)
                                .Int(Text(strings::kKeyPid), getpid())
                                .Str(Text(strings::kKeyMessage), StartupMessage())
                                .Finish()});
  bus::SqliteAddressSink sink(Text(strings::kTestDbPath), rt.clock);
  const int scan = bus::Scan(rt.platform.dal(), rt.platform.kbus_info(), sink, &rt.lists);
  if (scan != 0) {
    rt.log.Flush();
    rt.log.WriteDirect(Exit(Text(strings::kCodeScanFailed), scan));
    return scan & 0xFF;
  }
  rt.log.Record(
      {.severity = log::kInfo,
       .category = Text(strings::kCategorySystem),
       .code = Text(strings::kCodeScanResult),
       .details = core::JsonObject()
                      .Int(Text(strings::kKeyDigitalOut), static_cast<int64_t>(rt.lists.digital_out.size()))
                      .Int(Text(strings::kKeyAnalogOut), static_cast<int64_t>(rt.lists.analog_out.size()))
                      .Int(Text(strings::kKeyAnalogIn), static_cast<int64_t>(rt.lists.analog_in.size()))
                      .Finish()});
  const int code = MainLoop(rt);
  rt.log.WriteDirect(Exit(Text(strings::kCodeRuntimeExit), code));
  std::fflush(nullptr);
  _exit(code & 0xFF);
}
