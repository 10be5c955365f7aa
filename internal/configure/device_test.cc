// The SSH device's own rules, over an in-memory file session and a scripted
// command runner: the whitelist before every change, permission bits, the
// read limits and how a command's end becomes an error.
#include "internal/configure/device.h"

#include <gtest/gtest.h>

#include <vector>

#include "internal/remote/testing/memory_session.h"

namespace kelva::configure {
namespace {

using std::chrono::seconds;

// Returns `next` for every RunTimeout call and copies nextErr into the caller's error. It records
// each command so a test can count calls. SSHDevice is not expected to call Output or
// OutputTimeout.
class ScriptedRunner : public remote::CommandRunner {
 public:
  remote::Result next;
  base::Error nextErr;
  std::vector<std::string> commands;

  base::Expected<std::string> Output(const std::string&) override { return base::Error("unused"); }
  base::Expected<std::string> OutputTimeout(const std::string&, std::chrono::nanoseconds) override {
    return base::Error("unused");
  }
  remote::Result RunTimeout(const std::string& cmd, std::chrono::nanoseconds, base::Error* err) override {
    commands.push_back(cmd);
    // The error pointer may be null, so it is written only when given.
    if (err) *err = nextErr;
    return next;
  }
};

class SSHDeviceTest : public ::testing::Test {
 protected:
  // /etc/lighttpd exists from the start, so tests only create paths beneath it.
  SSHDeviceTest() {
    files.AddDir("/etc/lighttpd", 0755);
    // The hook logs each operation and path that reaches the session. Returning an empty Error
    // lets the operation go on, so this hook only observes.
    files.FailWith = [this](const std::string& op, const std::string& path) {
      ops.push_back(op + " " + path);
      return base::Error();
    };
  }
  remote::MemorySession files;
  ScriptedRunner runner;
  std::vector<std::string> ops;  // what reached the file session
  // A null reader makes Status use its fallback record.
  std::unique_ptr<Device> device = NewSSHDevice(runner, files, nullptr);
};

TEST_F(SSHDeviceTest, RefusedPathsNeverReachTheController) {
  files.AddFile("/etc/lighttpd/lighttpd.conf", "shipped");
  // Drops anything logged while the file was added, so only the four refused calls below count.
  ops.clear();
  EXPECT_EQ(device->WriteFile("/etc/lighttpd/lighttpd.conf", "x", 0600).message(),
            "refusing to write /etc/lighttpd/lighttpd.conf");
  EXPECT_EQ(device->CreateExclusive("/etc/lighttpd/kelva.lock", "x", 0600).message(),
            "refusing to write /etc/lighttpd/kelva.lock");
  // This shorter backup name is refused, while the next test creates a longer one under the same
  // backup directory.
  EXPECT_EQ(device->MkdirAll("/etc/lighttpd/kelva/backup/2024").message(),
            "refusing to write /etc/lighttpd/kelva/backup/2024");
  EXPECT_EQ(device->Remove("/etc/lighttpd/lighttpd.conf").message(),
            "refusing to write /etc/lighttpd/lighttpd.conf");
  // gtest evaluates the streamed message only on failure, so front() runs only when ops is
  // non-empty.
  EXPECT_TRUE(ops.empty()) << ops.front();
  EXPECT_EQ(files.Content("/etc/lighttpd/lighttpd.conf"), "shipped");
}

TEST_F(SSHDeviceTest, WritesSetTheirPermissionBits) {
  ASSERT_FALSE(device->MkdirAll("/etc/lighttpd/kelva/backup/20240501101112"));
  // Masking with 07777 drops file-type bits and keeps only permission bits.
  EXPECT_EQ(files.ModeOf("/etc/lighttpd/kelva/backup/20240501101112").value_or(0) & 07777, 0700u);
  ASSERT_FALSE(device->WriteFile("/etc/lighttpd/kelva/backup/20240501101112/report.txt", "r", 0600));
  EXPECT_EQ(files.ModeOf("/etc/lighttpd/kelva/backup/20240501101112/report.txt").value_or(0) & 07777,
            0600u);
  ASSERT_FALSE(device->CreateExclusive("/etc/lighttpd/kelva/lock", "one", 0600));
  EXPECT_EQ(files.ModeOf("/etc/lighttpd/kelva/lock").value_or(0) & 07777, 0600u);
  // An existing file is never replaced by an exclusive create.
  EXPECT_TRUE(device->CreateExclusive("/etc/lighttpd/kelva/lock", "two", 0600));
  EXPECT_EQ(files.Content("/etc/lighttpd/kelva/lock"), "one");
  // WriteFile truncates.
  ASSERT_FALSE(device->WriteFile("/etc/lighttpd/kelva/lock", "3", 0600));
  EXPECT_EQ(files.Content("/etc/lighttpd/kelva/lock"), "3");
  ASSERT_FALSE(device->Remove("/etc/lighttpd/kelva/lock"));
  EXPECT_FALSE(files.Exists("/etc/lighttpd/kelva/lock"));
}

TEST_F(SSHDeviceTest, ReadFileStopsAt64KiBAndReadWholeReadsAll) {
  // 100 bytes over the limit, so ReadFile must cut while ReadWhole must not.
  std::string big(kReadLimit + 100, 'a');
  files.AddFile("/etc/lighttpd/lighttpd.conf", big);
  auto part = device->ReadFile("/etc/lighttpd/lighttpd.conf");
  ASSERT_TRUE(part);
  EXPECT_EQ(part->size(), kReadLimit);
  auto whole = device->ReadWhole("/etc/lighttpd/lighttpd.conf");
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_EQ(*whole, big);
  // A missing file fails at Stat, before any read.
  EXPECT_TRUE(device->ReadWhole("/etc/lighttpd/missing.conf").error());
}

TEST_F(SSHDeviceTest, ReadWholeFailsWhenTheFileChangesUnderIt) {
  // One case grows the file and the other shrinks it. The file is listed at 9 bytes, then replaced
  // on open with 18 bytes (read stops at 10, "or more") or with 1 byte.
  for (const std::string& now : {std::string("longer than before"), std::string("s")}) {
    SCOPED_TRACE(now);
    files.AddFile("/etc/lighttpd/tls-strong.conf", "as listed");
    // The replacement happens at open, after ReadWhole's Stat has already taken the size.
    files.FailWith = [&](const std::string& op, const std::string& path) {
      if (op == "open") files.AddFile(path, now);
      return base::Error();
    };
    auto got = device->ReadWhole("/etc/lighttpd/tls-strong.conf");
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().message().find("/etc/lighttpd/tls-strong.conf changed while it was being read"),
              std::string::npos)
        << got.error().message();
    // The hook captures the loop variable by reference, so it is cleared before that variable goes
    // away.
    files.FailWith = nullptr;
  }
}

TEST_F(SSHDeviceTest, RunKeepsOutputAndNamesTheExit) {
  // Fields are stdout, stderr, exit code and timed-out. The expected Output shows stdout comes
  // before stderr.
  runner.next = remote::Result{"out\n", "err\n", 0, false};
  RunResult ok = device->Run("true", seconds(10));
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(ok.Output, "out\nerr\n");

  runner.next = remote::Result{"", "config_https_tls: no tls-x.conf\n", 1, false};
  RunResult failed = device->Run("/etc/config-tools/config_https_tls cipher-list=x", seconds(60));
  EXPECT_EQ(failed.Err.message(), "Process exited with status 1");
  EXPECT_EQ(failed.Output, "config_https_tls: no tls-x.conf\n");

  // A negative code with no runner error is reported as a signal.
  runner.next = remote::Result{"", "", -1, false};
  EXPECT_EQ(device->Run("kill -9 $$", seconds(1)).Err.message(), "Process exited with a signal");

  runner.next = remote::Result{"", "", -1, true};
  // With a runner error set, Run passes that message through and does not build an exit-status
  // message.
  runner.nextErr = base::Error("\"sleep 99\" did not finish within 1s");
  EXPECT_EQ(device->Run("sleep 99", seconds(1)).Err.message(), "\"sleep 99\" did not finish within 1s");
  // Each of the four Run calls reached the runner exactly once.
  EXPECT_EQ(runner.commands.size(), 4u);
}

TEST_F(SSHDeviceTest, StatusWithoutAReaderSaysSo) {
  model::ConfigStatus s = device->Status(TimePoint());
  EXPECT_FALSE(s.Error.empty());
  EXPECT_EQ(s.TLSProfile, "unknown");

  // A given reader replaces the fallback, and its result is returned unchanged.
  auto withReader = NewSSHDevice(runner, files, [](remote::CommandRunner&, remote::FileSession&, TimePoint) {
    model::ConfigStatus st;
    st.TLSProfile = "strong";
    return st;
  });
  EXPECT_EQ(withReader->Status(TimePoint()).TLSProfile, "strong");
}

}  // namespace
}  // namespace kelva::configure
