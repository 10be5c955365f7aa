// The job framework against real simulated controllers: the SSH device over
// OpenSSH's SFTP server, the lock's file, its folder and its age by the
// controller's own clock (the "skewed" controller runs an hour behind this
// PC), and the whitelist in front of a real file system.
#include <gtest/gtest.h>

#include <string>

#include "internal/base/crypto.h"
#include "internal/base/format.h"
#include "internal/configure/job.h"
#include "internal/configure/lock.h"
#include "sim/testing/plant.h"

namespace kelva::configure {
namespace {

std::string Sh(const std::string& controller, const std::string& cmd) {
  plant::Ran r = plant::Exec(controller, cmd);
  EXPECT_EQ(r.code, 0) << cmd << ": " << r.out;
  return std::string(base::TrimSpace(r.out));
}

// Connects to a controller of the plant as root with its password.
std::unique_ptr<Link> Connect(const std::string& controller) {
  remote::Login login{plant::RootPassword(controller), true, nullptr};
  auto link = SSHDialer(nullptr)(plant::Address(controller), login);
  EXPECT_TRUE(link) << link.error().message();
  return link ? std::move(*link) : nullptr;
}

class ConfigPlant : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const char* c : {"std", "skewed"}) plant::Exec(c, "rm -f /etc/lighttpd/kelva/lock");
  }
  // Leaves a lock on the controller that is `age` seconds old by its clock.
  void OldLock(const std::string& controller, int age) {
    Sh(controller,
       "mkdir -p /etc/lighttpd/kelva && echo 'taken 2000-01-01T00:00:00Z by KELVA Updater' "
       ">/etc/lighttpd/kelva/lock && touch -d @$(( $(date +%s) - " +
           std::to_string(age) + " )) /etc/lighttpd/kelva/lock");
  }
};

TEST_F(ConfigPlant, TheLockIsOneFile0600InA0700FolderHeldAgainstASecondConnection) {
  auto first = Connect("std");
  auto second = Connect("std");
  ASSERT_TRUE(first && second);
  auto lock = takeLock(first->device());
  ASSERT_TRUE(lock) << lock.error().message();
  EXPECT_EQ(Sh("std", "stat -c '%a %U %F' /etc/lighttpd/kelva /etc/lighttpd/kelva/lock"),
            "700 root directory\n600 root regular file");
  std::string content = Sh("std", "cat /etc/lighttpd/kelva/lock");
  EXPECT_TRUE(content.starts_with("taken 20") && content.ends_with("Z by KELVA Updater")) << content;

  auto refused = takeLock(second->device());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Another change is running on this controller.");

  (*lock)->Release();
  EXPECT_EQ(plant::Exec("std", "test -e /etc/lighttpd/kelva/lock").code, 1);
  EXPECT_TRUE(takeLock(second->device()));
}

TEST_F(ConfigPlant, AgeComesFromTheControllersClock) {
  // An hour behind this PC: a lock made just now is young there.
  auto link = Connect("skewed");
  ASSERT_TRUE(link);
  auto lock = takeLock(link->device());
  ASSERT_TRUE(lock);
  auto again = Connect("skewed");
  EXPECT_FALSE(takeLock(again->device())) << "a fresh lock was taken over by the PC's clock";
  (*lock)->Release();

  OldLock("skewed", 540);
  EXPECT_FALSE(takeLock(link->device()));
  EXPECT_EQ(Sh("skewed", "cat /etc/lighttpd/kelva/lock"), "taken 2000-01-01T00:00:00Z by KELVA Updater");

  OldLock("skewed", 660);
  auto taken = takeLock(link->device());
  ASSERT_TRUE(taken) << taken.error().message();
  EXPECT_NE(Sh("skewed", "cat /etc/lighttpd/kelva/lock"), "taken 2000-01-01T00:00:00Z by KELVA Updater");
}

TEST_F(ConfigPlant, TheWhitelistStandsBeforeTheRealFileSystem) {
  auto link = Connect("std");
  ASSERT_TRUE(link);
  Device& d = link->device();
  std::string before = Sh("std", "sha256sum /etc/lighttpd/lighttpd.conf");
  EXPECT_EQ(d.WriteFile("/etc/lighttpd/lighttpd.conf", "server.port = 1\n", 0644).message(),
            "refusing to write /etc/lighttpd/lighttpd.conf");
  EXPECT_EQ(d.Remove("/etc/lighttpd/tls.conf").message(), "refusing to write /etc/lighttpd/tls.conf");
  EXPECT_EQ(Sh("std", "sha256sum /etc/lighttpd/lighttpd.conf"), before);
  EXPECT_EQ(Sh("std", "readlink /etc/lighttpd/tls.conf"), "tls-standard.conf");

  // What is allowed really happens, with the bits asked for.
  const std::string dir = "/etc/lighttpd/kelva/backup/20000101000000";
  ASSERT_FALSE(d.MkdirAll(dir));
  ASSERT_FALSE(d.WriteFile(dir + "/report.txt", "report\n", 0600));
  EXPECT_EQ(Sh("std", "stat -c '%a' " + dir + " " + dir + "/report.txt"), "700\n600");
  auto whole = d.ReadWhole("/etc/lighttpd/lighttpd.conf");
  ASSERT_TRUE(whole);
  EXPECT_EQ(base::Sha256Hex(*whole), before.substr(0, 64));
  RunResult r = d.Run("/etc/config-tools/get_https_tls_config cipher-list", std::chrono::seconds(10));
  EXPECT_TRUE(r.ok()) << r.Err.message();
  EXPECT_EQ(r.Output, "standard\n");
  RunResult bad = d.Run("/etc/config-tools/get_https_tls_config nonsense", std::chrono::seconds(10));
  EXPECT_EQ(bad.Err.message(), "Process exited with status 1");
  EXPECT_EQ(bad.Output, "unknown parameter nonsense\n");
  Sh("std", "rm -rf " + dir);
}

}  // namespace
}  // namespace kelva::configure
