// cropctlbasic under a wall clock moved from outside while it runs, in a
// private mount namespace (its own /run and /var/www/KELVA, the stand-in bus
// in a directory of the test).
//
// The wall clock is moved with libfaketime: its offset is read from a file
// the test rewrites (re-read every second), and FAKETIME_DONT_FAKE_MONOTONIC
// keeps CLOCK_MONOTONIC real, so the run's schedules and its age are
// untouched while the wall clock jumps. Local time is one hour east of UTC
// (TZ=XYZ-1), so a rule that read UTC instead of local time would be caught.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "runtime/log/test_db.h"

namespace {

using kelva::testing::QueryInt;
using kelva::testing::QueryText;
using Clock = std::chrono::steady_clock;

constexpr char kFaketime[] = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";

// Epoch seconds of a local time in the test's zone (UTC+1, no DST).
int64_t Local(int day, int hour, int minute, int second) {
  tm t{};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 11;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return int64_t{timegm(&t)} - 3600;
}

class ClockProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(kFaketime, R_OK) != 0) GTEST_SKIP() << "libfaketime is not installed";
    std::filesystem::create_directory(www());
    std::filesystem::create_directory(kbus());
    kelva::testing::CreateFromSchema(www() + "/test.db", KELVA_SCHEMA_DIR "/test.sql");
    std::ofstream(kbus() + "/kbus.conf") << "terminal 0x8800 0 0 0 8 8\nterminal 466 0 0 32 0 2\n";
  }
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  std::string www() const { return dir_.File("www"); }
  std::string kbus() const { return dir_.File("kbus"); }
  std::string log_db() const { return www() + "/log.db"; }

  // Makes the runtime's wall clock read `epoch_s` now (and run on from there).
  void SetWall(int64_t epoch_s) { SetOffset(epoch_s - time(nullptr)); }
  // Moves the runtime's wall clock by `seconds`.
  void StepWall(int64_t seconds) { SetOffset(offset_ + seconds); }
  void SetOffset(int64_t offset) {
    offset_ = offset;
    const std::string tmp = dir_.File("faketimerc.tmp");
    std::ofstream(tmp) << (offset >= 0 ? "+" : "") << offset << "\n";
    std::filesystem::rename(tmp, dir_.File("faketimerc"));
  }
  void SetInput(uint16_t raw) {
    std::string image(4096, '\0');
    image[0] = static_cast<char>(raw & 0xFF);
    image[1] = static_cast<char>(raw >> 8);
    const std::string tmp = kbus() + "/input.tmp";
    std::ofstream(tmp, std::ios::binary) << image;
    std::filesystem::rename(tmp, kbus() + "/input.img");
  }

  void Start() {
    pid_ = fork();
    if (pid_ != 0) return;
    auto die = [](const char* what) {
      perror(what);
      _exit(120);
    };
    if (unshare(CLONE_NEWNS) != 0) die("unshare");
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) die("private");
    if (mount("tmpfs", "/run", "tmpfs", 0, "size=1m") != 0) die("/run");
    if (mount("tmpfs", "/var/www", "tmpfs", 0, "size=1m") != 0) die("/var/www");
    if (mkdir("/var/www/KELVA", 0755) != 0) die("mkdir");
    if (mount(www().c_str(), "/var/www/KELVA", nullptr, MS_BIND, nullptr) != 0) die("bind");
    setenv("KELVA_KBUS_DIR", kbus().c_str(), 1);
    setenv("TZ", "XYZ-1", 1);
    setenv("LD_PRELOAD", kFaketime, 1);
    setenv("FAKETIME_TIMESTAMP_FILE", dir_.File("faketimerc").c_str(), 1);
    setenv("FAKETIME_CACHE_DURATION", "1", 1);
    setenv("FAKETIME_DONT_FAKE_MONOTONIC", "1", 1);
    execl(CROPCTLBASIC_PATH, CROPCTLBASIC_PATH, nullptr);
    die("exec");
  }

  bool Running() { return waitpid(pid_, nullptr, WNOHANG) == 0; }

  // Polls `done` every 50 ms for up to `limit_ms`.
  static bool Eventually(const std::function<bool()>& done, int limit_ms) {
    const auto end = Clock::now() + std::chrono::milliseconds(limit_ms);
    while (Clock::now() < end) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
  }
  int64_t Count(const std::string& code) {
    if (access(log_db().c_str(), F_OK) != 0) return 0;
    return QueryInt(log_db(), "SELECT COUNT(*) FROM AuditEvent WHERE Code = '" + code + "'");
  }
  int64_t AnalogValue() { return QueryInt(www() + "/test.db", "SELECT Value FROM AIAddress WHERE Id = 2"); }
  std::string Reboots() {
    std::ifstream in(kbus() + "/reboot");
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }

  kelva::testing::TempDir dir_;
  pid_t pid_ = -1;
  int64_t offset_ = 0;
};

// One run of a little over a minute covers both: the weekly reboot needs a
// run older than a minute, and the steps before it must not disturb it.
TEST_F(ClockProcessTest, WallClockStepsMoveOnlyTheWallClockRules) {
  const auto started = Clock::now();
  SetWall(Local(12, 23, 58, 0));  // Saturday evening
  SetInput(100);
  Start();
  ASSERT_TRUE(Eventually([&] { return Count("SCAN_RESULT") == 1; }, 8000));
  ASSERT_TRUE(Eventually([&] { return AnalogValue() == 100; }, 4000));

  // Set back an hour: one CLOCK_STEPPED, and the cycles go on.
  StepWall(-3600);
  ASSERT_TRUE(Eventually([&] { return Count("CLOCK_STEPPED") == 1; }, 5000));
  EXPECT_EQ(QueryText(log_db(), "SELECT Reason FROM AuditEvent WHERE Code = 'CLOCK_STEPPED'"), "BACK");
  const auto step = nlohmann::json::parse(
      QueryText(log_db(), "SELECT Details FROM AuditEvent WHERE Code = 'CLOCK_STEPPED'"));
  EXPECT_NEAR(step["step_s"].get<int64_t>(), -3600, 1);
  SetInput(200);
  EXPECT_TRUE(Eventually([&] { return AnalogValue() == 200; }, 4000));
  EXPECT_EQ(Count("CLOCK_STEPPED"), 1);

  // Wait until the run is older than a minute (monotonic, real time).
  std::this_thread::sleep_until(started + std::chrono::seconds(63));
  ASSERT_TRUE(Running());

  // Sunday 00:02:30 local: the window has closed, no reboot.
  SetWall(Local(13, 0, 2, 30));
  ASSERT_TRUE(Eventually([&] { return Count("CLOCK_STEPPED") == 2; }, 5000));
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(Count("SUNDAY_REBOOT"), 0);
  EXPECT_EQ(Reboots(), "");

  // Sunday 00:02:15 local: SUNDAY_REBOOT written, file systems flushed, the
  // reboot requested through the platform, once.
  SetWall(Local(13, 0, 2, 15));
  ASSERT_TRUE(Eventually([&] { return Count("SUNDAY_REBOOT") == 1; }, 5000));
  EXPECT_EQ(QueryText(log_db(), "SELECT Severity || ' ' || Reason || ' ' || Category FROM AuditEvent "
                                "WHERE Code = 'SUNDAY_REBOOT'"),
            "2 SCHEDULE system");
  const int64_t utc = QueryInt(log_db(), "SELECT Utc FROM AuditEvent WHERE Code = 'SUNDAY_REBOOT'");
  EXPECT_GE(utc, Local(13, 0, 2, 15));
  EXPECT_LT(utc, Local(13, 0, 2, 30));
  ASSERT_TRUE(Eventually([&] { return !Reboots().empty(); }, 2000));
  EXPECT_EQ(Reboots().substr(0, 24), "reboot 2026-12-13 00:02:");
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(Count("SUNDAY_REBOOT"), 1);
  const std::string reboots = Reboots();
  EXPECT_EQ(std::count(reboots.begin(), reboots.end(), '\n'), 1) << reboots;
}

}  // namespace
