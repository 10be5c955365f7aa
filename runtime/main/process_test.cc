// The real cropctlbasic in a private mount namespace: its own tmpfs on /run
// (so /var/run/dal.lock is private) and on /var/www, with /var/www/KELVA bound
// to a directory of the test, and the stand-in bus in another one. Nothing of
// the machine's /var/www or /var/run is touched.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/log/test_db.h"

namespace {

using kelva::testing::QueryInt;
using kelva::testing::QueryText;

class ProcessTest : public ::testing::Test {
 protected:
  ProcessTest() {
    std::filesystem::create_directory(www());
    std::filesystem::create_directory(kbus());
    kelva::testing::CreateFromSchema(www() + "/test.db", KELVA_SCHEMA_DIR "/test.sql");
  }
  std::string www() const { return dir_.File("www"); }
  std::string kbus() const { return dir_.File("kbus"); }
  std::string log_db() const { return www() + "/log.db"; }
  void Fit(const std::string& conf) { std::ofstream(kbus() + "/kbus.conf") << conf; }

  // Starts the runtime with `args` inside its own mount namespace; with
  // `zone`, that zone file is its /etc/localtime and TZ is not set.
  pid_t Start(const std::vector<std::string>& args, const std::string& zone = "") {
    const pid_t pid = fork();
    if (pid != 0) return pid;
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
    if (!zone.empty()) {
      if (mount(zone.c_str(), "/etc/localtime", nullptr, MS_BIND, nullptr) != 0) die("zone");
      unsetenv("TZ");
    }
    setenv("KELVA_KBUS_DIR", kbus().c_str(), 1);
    std::vector<char*> argv{const_cast<char*>(CROPCTLBASIC_PATH)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(CROPCTLBASIC_PATH, argv.data());
    die("exec");
    return -1;
  }

  // Waits for the exit status (-1 when it did not end within the limit).
  static int Wait(pid_t pid, int limit_ms = 10'000) {
    for (int waited = 0; waited < limit_ms; waited += 10) {
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }

  // Binds `zone` over /etc/localtime in the mount namespace of `pid`, as a
  // controller's zone setting replaces the file under the running runtime.
  static bool ChangeZone(pid_t pid, const std::string& zone) {
    const pid_t child = fork();
    if (child == 0) {
      const int fd = open(("/proc/" + std::to_string(pid) + "/ns/mnt").c_str(), O_RDONLY);
      if (fd < 0 || setns(fd, CLONE_NEWNS) != 0) _exit(121);
      _exit(mount(zone.c_str(), "/etc/localtime", nullptr, MS_BIND, nullptr) == 0 ? 0 : 122);
    }
    return Wait(child) == 0;
  }

  void Stop(pid_t pid) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }

  // Waits until `sql` on log.db returns at least `want`.
  bool WaitForCount(const std::string& sql, int64_t want, int limit_ms = 8000) {
    for (int waited = 0; waited < limit_ms; waited += 50) {
      if (access(log_db().c_str(), F_OK) == 0 && QueryInt(log_db(), sql) >= want) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  nlohmann::json Details(const std::string& code) {
    return nlohmann::json::parse(QueryText(
        log_db(), "SELECT Details FROM AuditEvent WHERE Code = '" + code + "' ORDER BY Id DESC"));
  }

  kelva::testing::TempDir dir_;
};

TEST_F(ProcessTest, AnyOtherSingleWordDoesNothing) {
  Fit("terminal 0x8800 0 0 0 8 8\n");
  EXPECT_EQ(Wait(Start({"hello"})), 255);
  EXPECT_NE(access(log_db().c_str(), F_OK), 0);
  EXPECT_EQ(QueryInt(www() + "/test.db", "SELECT COUNT(*) FROM DOAddress"), 1);
}

TEST_F(ProcessTest, RetainResetWordZeroesTheRetainMemory) {
  std::ofstream(kbus() + "/retain.img", std::ios::binary) << std::string(32768, '\xAB');
  EXPECT_EQ(Wait(Start({"rz"})), 0);
  std::ifstream in(kbus() + "/retain.img", std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  ASSERT_EQ(bytes.size(), 32768u);
  // Every whole 40-byte slot is cleared: 819 slots, the last 8 bytes stay.
  EXPECT_EQ(bytes.find_first_not_of('\0'), 819u * 40);
  EXPECT_EQ(bytes.substr(819 * 40), std::string(8, '\xAB'));
  EXPECT_NE(access(log_db().c_str(), F_OK), 0);
}

TEST_F(ProcessTest, MissingBusDeviceEndsWithScanFailed) {
  const pid_t pid = Start({});  // no kbus.conf
  EXPECT_EQ(Wait(pid), 255);
  EXPECT_EQ(QueryText(log_db(), "SELECT group_concat(Code) FROM (SELECT Code FROM AuditEvent ORDER BY Id)"),
            "RUNTIME_START,SCAN_FAILED");
  EXPECT_EQ(Details("SCAN_FAILED")["exit"], -1);
  EXPECT_EQ(QueryInt(log_db(), "SELECT Severity FROM AuditEvent WHERE Code = 'SCAN_FAILED'"), 5);
  const auto start = Details("RUNTIME_START");
  EXPECT_EQ(start["version"], "15.0.1");
  EXPECT_EQ(start["pid"], pid);
}

TEST_F(ProcessTest, RunsCyclesAndKeepsASecondInstanceOut) {
  Fit("terminal 0x8800 0 0 0 8 8\nterminal 466 0 0 32 0 2\n");
  std::ofstream(kbus() + "/input.img", std::ios::binary)
      << std::string("\x39\x30", 2) << std::string(4094, '\0');  // channel 1 = 12345
  const pid_t first = Start({});
  ASSERT_TRUE(WaitForCount("SELECT COUNT(*) FROM AuditEvent WHERE Code = 'SCAN_RESULT'", 1));
  EXPECT_EQ(Details("SCAN_RESULT"), nlohmann::json::parse(R"({"digital_out":8,"analog_out":0,"analog_in":2})"));
  EXPECT_EQ(QueryInt(www() + "/test.db", "SELECT MAX(Id) FROM DOAddress"), 9);
  // Published after the cycle's log write: give it the rest of the cycle.
  for (int i = 0; i < 100 && QueryInt(www() + "/test.db", "SELECT Value FROM AIAddress WHERE Id = 2") != 12345; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(QueryInt(www() + "/test.db", "SELECT Value FROM AIAddress WHERE Id = 2"), 12345);
  EXPECT_EQ(access((kbus() + "/output.img").c_str(), F_OK), 0);

  // The second instance shares nothing but the files: give it the first's
  // /run by running it from inside the first's mount namespace.
  const pid_t second = fork();
  if (second == 0) {
    const std::string ns = "/proc/" + std::to_string(first) + "/ns/mnt";
    const int fd = open(ns.c_str(), O_RDONLY);
    if (fd < 0 || setns(fd, CLONE_NEWNS) != 0) _exit(121);
    setenv("KELVA_KBUS_DIR", kbus().c_str(), 1);
    execl(CROPCTLBASIC_PATH, CROPCTLBASIC_PATH, nullptr);
    _exit(122);
  }
  EXPECT_EQ(Wait(second), 255);
  EXPECT_EQ(Details("SCAN_FAILED")["exit"], -1);
  EXPECT_EQ(Wait(first, 100), -1);  // the first still runs
  Stop(first);
}

// The push fails while a cycle is stuck inside a bus call for longer than
// the main loop waits for it: the run ends in order (RUNTIME_EXIT, -5)
// without closing the device under the cycle or freeing what it uses. (The
// stand-in aborts the process if the device is closed under a running call.)
TEST_F(ProcessTest, PushFailingWhileACycleIsStuckEndsInOrder) {
  Fit("terminal 0x8800 0 0 0 8 8\n"
      "stall read_start 9000 1\n"      // the first cycle's read waits 9 s
      "fail push_result 1 after 1500\n");  // the push fails after about 1.5 s
  const pid_t pid = Start({});
  EXPECT_EQ(Wait(pid, 20'000), 251);  // -5
  EXPECT_EQ(Details("RUNTIME_EXIT")["exit"], -5);
}

TEST_F(ProcessTest, FailingPushEndsWithRuntimeExit) {
  Fit("terminal 0x8800 0 0 0 8 8\nfail push_result 1\n");
  EXPECT_EQ(Wait(Start({})), 251);  // -5
  EXPECT_EQ(Details("RUNTIME_EXIT")["exit"], -5);
}

// The controller's zone changes under the running runtime (its zone file
// replaced, TZ not set): the light windows follow without a restart. The
// light's window is local noon in zone B; zone A is twelve hours away.
TEST_F(ProcessTest, ZoneFileChangeIsPickedUpWithoutARestart) {
  // Etc/GMT-N is N hours east of UTC. B: the zone where it is now 12:xx.
  const int utc_hour = static_cast<int>(time(nullptr) / 3600 % 24);
  const int b = 12 - utc_hour;              // -11 .. 12
  const int a = b >= 0 ? b - 12 : b + 12;  // twelve hours away
  auto zone = [](int east) {
    return std::string("/usr/share/zoneinfo/Etc/GMT") + (east > 0 ? "-" : "+") + std::to_string(std::abs(east));
  };
  ASSERT_EQ(access(zone(a).c_str(), R_OK), 0) << zone(a);
  ASSERT_EQ(access(zone(b).c_str(), R_OK), 0) << zone(b);
  Fit("terminal 0x8200 0 0 0 2 2\n");  // two outputs: a light comes on within two seconds
  kelva::testing::ExecSql(www() + "/test.db",
                          "INSERT INTO LightCondition (Id, Name, Active1, OnHour1, OnMinute1, OffHour1,"
                          " OffMinute1) VALUES (2, 'noon', 1, 10, 0, 15, 0);"
                          "INSERT INTO LightPoint (Id, Active, Name, LightConditionId, DOAddressId)"
                          " VALUES (2, 1, 'Lamp 1', 2, 2);");
  const pid_t pid = Start({}, zone(a));
  // Cycles run once the output image is written; three of them in zone A
  // (00:xx local) leave the light off.
  for (int i = 0; i < 300 && access((kbus() + "/output.img").c_str(), F_OK) != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(access((kbus() + "/output.img").c_str(), F_OK), 0);
  std::this_thread::sleep_for(std::chrono::seconds(3));  // nothing to wait for: it must not happen
  EXPECT_EQ(QueryInt(log_db(), "SELECT COUNT(*) FROM AuditEvent WHERE Code = 'LIGHT_ON'"), 0);
  ASSERT_TRUE(ChangeZone(pid, zone(b)));
  EXPECT_TRUE(WaitForCount("SELECT COUNT(*) FROM AuditEvent WHERE Code = 'LIGHT_ON' AND Output = '1.1'", 1));
  Stop(pid);
}

}  // namespace
