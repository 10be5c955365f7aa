/*
 * Tests takeLock, Lock and lockContent against a FakeDevice whose clock stands for the
 * controller's, with a FakeClock for the PC, so the two times can differ. Hooks on the device,
 * FailWith per operation and OnRun for commands, inject errors and interleavings. The device's
 * call log shows which operations were made.
 */
#include "internal/configure/lock.h"

#include <gtest/gtest.h>

#include "internal/configure/testing/fake_device.h"

namespace kelva::configure {
namespace {

using std::chrono::seconds;
using testing::FakeDevice;

const TimePoint kPCTime = TimePoint(seconds(1714558272));  // 2024-05-01T10:11:12Z

class LockTest : public ::testing::Test {
 protected:
  // /etc/lighttpd already exists, so MkdirAll only has to create the job folder.
  LockTest() : pc(kPCTime) { dev.files.AddDir("/etc/lighttpd", 0755); }

  // A lock left by another updater, `age` seconds before the controller's clock.
  void HeldFor(seconds age) {
    dev.files.AddDir(kJobDir, 0700);
    dev.files.AddFile(kLockPath, "taken 2024-05-01T09:00:00Z by KELVA Updater\n", 0600);
    dev.SetModTime(kLockPath, dev.clock - age);
  }

  FakeDevice dev;
  base::FakeClock pc;
};

TEST(LockContent, IsThePCTimeInUTC) {
  EXPECT_EQ(lockContent(kPCTime), "taken 2024-05-01T10:11:12Z by KELVA Updater\n");
}

TEST_F(LockTest, AFreeLockIsCreatedAndReleasedOnce) {
  auto lock = takeLock(dev, pc);
  ASSERT_TRUE(lock) << lock.error().message();
  EXPECT_EQ(dev.files.Content(kLockPath), "taken 2024-05-01T10:11:12Z by KELVA Updater\n");
  EXPECT_EQ(dev.files.ModeOf(kLockPath).value_or(0) & 07777, 0600u);
  EXPECT_EQ(dev.files.ModeOf(kJobDir).value_or(0) & 07777, 0700u);
  // A second updater is refused while it is held.
  auto second = takeLock(dev, pc);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), kLockBusy);

  (*lock)->Release();
  EXPECT_FALSE(dev.files.Exists(kLockPath));
  // Releasing again (and the destructor) removes nothing a later job took.
  ASSERT_TRUE(takeLock(dev, pc));  // taken and released at once by another job
  auto third = takeLock(dev, pc);
  ASSERT_TRUE(third);
  (*lock)->Release();
  // reset runs the first lock's destructor; because that lock is already released, the third
  // lock's file survives.
  lock->reset();
  EXPECT_TRUE(dev.files.Exists(kLockPath));
}

TEST_F(LockTest, AgeByTheControllersClockDecidesTheTakeover) {
  // The PC's clock is an hour off; only the controller's clock counts.
  pc.SetWall(kPCTime + std::chrono::hours(1));
  struct Case {
    seconds age;
    bool taken;
  };
  // 599 s is the last busy age; at 600 s the age equals kLockStale, so the "younger than" check no
  // longer refuses.
  for (Case c : {Case{seconds(0), false}, Case{seconds(599), false}, Case{seconds(600), true},
                 Case{seconds(86400), true}}) {
    SCOPED_TRACE(c.age.count());
    HeldFor(c.age);
    auto lock = takeLock(dev, pc);
    EXPECT_EQ(bool(lock), c.taken);
    if (c.taken) {
      // A takeover writes a fresh body with the PC time.
      EXPECT_EQ(dev.files.Content(kLockPath), "taken 2024-05-01T11:11:12Z by KELVA Updater\n");
      (*lock)->Release();
    } else {
      EXPECT_EQ(lock.error().message(), kLockBusy);
      EXPECT_EQ(dev.files.Content(kLockPath), "taken 2024-05-01T09:00:00Z by KELVA Updater\n");
    }
  }
}

TEST_F(LockTest, AnUnreadableAgeRefuses) {
  struct Case {
    const char* name;
    std::function<std::optional<RunResult>(const std::string&, std::chrono::nanoseconds)> date;
  };
  const Case cases[] = {
      {"not a number", [](auto&, auto) { return RunResult{"Wed May  1 10:11:12 UTC 2024\n", {}}; }},
      {"empty", [](auto&, auto) { return RunResult{"", {}}; }},
      {"number and more", [](auto&, auto) { return RunResult{"1714558272x\n", {}}; }},
      {"command failed", [](auto&, auto) { return RunResult{"", base::Error("Process exited with status 1")}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Two hours old, so only the unreadable answer of date keeps the lock in place.
    HeldFor(seconds(7200));
    dev.OnRun = c.date;
    auto lock = takeLock(dev, pc);
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error().message(), kLockBusy);
    EXPECT_TRUE(dev.files.Exists(kLockPath));
  }
  // With no override returned, the same two-hour lock is taken, and the command and its 10 s limit
  // are checked exactly.
  dev.OnRun = [](const std::string& cmd, std::chrono::nanoseconds limit) -> std::optional<RunResult> {
    EXPECT_EQ(cmd, "/bin/date +%s");
    EXPECT_EQ(limit, seconds(10));
    return std::nullopt;
  };
  EXPECT_TRUE(takeLock(dev, pc));
}

TEST_F(LockTest, AStaleLockRewrittenMeanwhileIsLeftAlone) {
  HeldFor(seconds(700));
  int looks = 0;
  // The second modtime is the recheck after the age test; moving the time to dev.clock makes the
  // two looks differ.
  dev.FailWith = [&](const std::string& op, const std::string& path) {
    // The other updater refreshes its lock between our two looks.
    if (op == "modtime" && ++looks == 2) dev.SetModTime(path, dev.clock);
    return base::Error();
  };
  auto lock = takeLock(dev, pc);
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().message(), kLockBusy);
  EXPECT_TRUE(dev.files.Exists(kLockPath));
  // The device's call log shows that no removal was even attempted.
  EXPECT_EQ(std::count(dev.calls.begin(), dev.calls.end(), "remove /etc/lighttpd/kelva/lock"), 0);
}

TEST_F(LockTest, FailuresThatAreNotAnotherChange) {
  // The folder cannot be made: that error, unchanged.
  dev.FailWith = [](const std::string& op, const std::string&) {
    return op == "mkdir" ? base::Error("mkdir /etc/lighttpd/kelva: sftp: permission denied (status 3)")
                         : base::Error();
  };
  auto lock = takeLock(dev, pc);
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().message(), "mkdir /etc/lighttpd/kelva: sftp: permission denied (status 3)");

  // No lock there, yet it cannot be created.
  dev.FailWith = [](const std::string& op, const std::string&) {
    return op == "create" ? base::Error("create /etc/lighttpd/kelva/lock: sftp: failure (status 4)")
                          : base::Error();
  };
  // The create fails and no lock file exists, so the create error is wrapped instead of being
  // reported as busy.
  lock = takeLock(dev, pc);
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().message(),
            "The lock file could not be created on the controller: create /etc/lighttpd/kelva/lock: "
            "sftp: failure (status 4)");

  // A stale lock that cannot be removed: the removal's error.
  dev.FailWith = [](const std::string& op, const std::string&) {
    return op == "remove" ? base::Error("remove: sftp: permission denied (status 3)") : base::Error();
  };
  // 900 s is stale, so only the failing remove stops the takeover, and its error comes back
  // unchanged.
  HeldFor(seconds(900));
  lock = takeLock(dev, pc);
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().message(), "remove: sftp: permission denied (status 3)");
}

TEST_F(LockTest, RefreshRestartsTheAge) {
  auto lock = takeLock(dev, pc);
  ASSERT_TRUE(lock);
  // The device clock and the PC clock both move 500 s; the refreshed body shows the PC time
  // 10:19:32.
  dev.clock += seconds(500);
  pc.Advance(seconds(500));
  ASSERT_FALSE((*lock)->Refresh());
  EXPECT_EQ(dev.files.Content(kLockPath), "taken 2024-05-01T10:19:32Z by KELVA Updater\n");
  EXPECT_EQ(dev.files.ModeOf(kLockPath).value_or(0) & 07777, 0600u);
  // 500 s after the refresh, 1000 s after it was taken: still held.
  dev.clock += seconds(500);
  // The refresh restarted the age, so 500 s later the lock is young and a second take is refused.
  EXPECT_FALSE(takeLock(dev, pc));
}

}  // namespace
}  // namespace kelva::configure
