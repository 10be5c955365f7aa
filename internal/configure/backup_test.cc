/*
 * Tests the backup helpers against FakeDevice. They cover folder and time stamp names, the
 * manifest's JSON form, what backupFiles reads and which failures abort it, and how writeBackup
 * orders its writes and what it leaves after a failure. The fixture seeds the seven web server
 * files, each holding "# <name>\n", a relative tls.conf link and an absolute mode.conf link. Its
 * context supplies the fields the manifest records.
 */
#include "internal/configure/backup.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "internal/configure/testing/fake_device.h"

namespace kelva::configure {
namespace {

using std::chrono::seconds;
using testing::FakeDevice;

const TimePoint kStart = TimePoint(seconds(1714558272));  // 2024-05-01T10:11:12Z

class BackupTest : public ::testing::Test {
 protected:
  BackupTest() {
    for (const char* name : kBackupFiles) {
      dev.files.AddFile(std::string("/etc/lighttpd/") + name, std::string("# ") + name + "\n");
    }
    // The two links differ in form, one relative and one absolute, so the manifest check shows
    // that targets are recorded as read, not resolved.
    dev.files.AddSymlink(kTLSLink, "tls-standard.conf");
    dev.files.AddSymlink(kModeLink, "/etc/lighttpd/mode_https.conf");
    ctx.Settings.TLSProfile = "standard";
    ctx.Action = "tls-strong";
    ctx.Version = "14.33";
    ctx.Started = kStart;
    ctx.Report = "KELVA controller diagnostics report\n";
  }
  FakeDevice dev;
  BackupContext ctx;
};

TEST(BackupNames, FourteenDigitsOfUTC) {
  EXPECT_EQ(backupDir(kStart), "/etc/lighttpd/kelva/backup/20240501101112");
  EXPECT_EQ(rfc3339(kStart), "2024-05-01T10:11:12Z");
}

TEST(Manifest, KeysInOrderIndentedByTwo) {
  // Positional fields follow the Manifest order: Created, Updater, Action, Profile, TLSLink,
  // ModeLink.
  Manifest m{"2024-05-01T10:11:12Z", "14.33", "tls-strong", "standard", "tls-standard.conf", ""};
  EXPECT_EQ(encodeManifest(m),
            "{\n"
            "  \"created\": \"2024-05-01T10:11:12Z\",\n"
            "  \"updater\": \"14.33\",\n"
            "  \"action\": \"tls-strong\",\n"
            "  \"profile\": \"standard\",\n"
            "  \"tlsLink\": \"tls-standard.conf\",\n"
            "  \"modeLink\": \"\"\n"
            "}\n");
  // A link target that is not UTF-8 does not stop the backup.
  m.TLSLink = "tls-\xff.conf";
  // "\xff" is a single invalid byte; the encoder puts U+FFFD (bytes EF BF BD) in its place instead
  // of failing.
  EXPECT_NE(encodeManifest(m).find("tls-\xEF\xBF\xBD.conf"), std::string::npos);
}

TEST_F(BackupTest, HoldsTheSevenFilesTheManifestAndTheReport) {
  auto files = backupFiles(dev, ctx);
  ASSERT_TRUE(files) << files.error().message();
  std::vector<std::string> names;
  for (const auto& [name, data] : *files) names.push_back(name);
  // The map sorts names bytewise, so "mode_http+https.conf" comes before "mode_http.conf" ('+' is
  // below '.'), and manifest.json and report.txt fall between the web server files.
  EXPECT_EQ(names, (std::vector<std::string>{"lighttpd.conf", "manifest.json", "mode_http+https.conf",
                                             "mode_http.conf", "mode_https.conf", "mode_off.conf",
                                             "report.txt", "tls-standard.conf", "tls-strong.conf"}));
  EXPECT_EQ(files->at("tls-strong.conf"), "# tls-strong.conf\n");
  EXPECT_EQ(files->at("report.txt"), ctx.Report);
  // The expected manifest is built with the same encoder, so this checks the values gathered,
  // including the absolute mode link, not the JSON layout.
  EXPECT_EQ(files->at("manifest.json"),
            encodeManifest({"2024-05-01T10:11:12Z", "14.33", "tls-strong", "standard",
                            "tls-standard.conf", "/etc/lighttpd/mode_https.conf"}));
  // Whole-file reads: a backup is never cut at a read limit.
  EXPECT_NE(std::find(dev.calls.begin(), dev.calls.end(), "readwhole /etc/lighttpd/lighttpd.conf"),
            dev.calls.end());
}

TEST_F(BackupTest, WhatIsNeededAndWhatIsNot) {
  // The mode link is only noted.
  ASSERT_FALSE(dev.files.Remove(kModeLink));
  auto files = backupFiles(dev, ctx);
  ASSERT_TRUE(files);
  // A missing mode link still gives a full backup, with an empty modeLink.
  EXPECT_NE(files->at("manifest.json").find("\"modeLink\": \"\""), std::string::npos);
  // The profile link and every file are needed.
  ASSERT_FALSE(dev.files.Remove(kTLSLink));
  // Without tls.conf, backupFiles fails as a whole.
  EXPECT_FALSE(backupFiles(dev, ctx));
  // The link is restored so that the next failure comes from the missing file alone.
  dev.files.AddSymlink(kTLSLink, "tls-standard.conf");
  ASSERT_FALSE(dev.files.Remove("/etc/lighttpd/mode_off.conf"));
  auto missing = backupFiles(dev, ctx);
  ASSERT_FALSE(missing);
  // The error has to name the file that could not be read.
  EXPECT_NE(missing.error().message().find("mode_off.conf"), std::string::npos);
}

TEST_F(BackupTest, WritesEveryFile0600AndTheManifestLast) {
  auto files = backupFiles(dev, ctx);
  ASSERT_TRUE(files);
  const std::string dir = backupDir(kStart);
  // Clearing the recorded calls leaves only writeBackup's own, so front and back are its first and
  // last operations.
  dev.calls.clear();
  ASSERT_FALSE(writeBackup(dev, dir, *files));
  EXPECT_EQ(dev.calls.front(), "mkdir /etc/lighttpd/kelva/backup");
  EXPECT_EQ(dev.calls[1], "mkdir " + dir);
  EXPECT_EQ(dev.calls.back(), "write " + dir + "/manifest.json");
  // writeBackup itself sets only the file modes; the 0700 folder mode is what the test expects
  // from the fake's MkdirAll.
  EXPECT_EQ(dev.files.ModeOf(dir).value_or(0) & 07777, 0700u);
  for (const auto& [name, data] : *files) {
    SCOPED_TRACE(name);
    EXPECT_EQ(dev.files.Content(dir + "/" + name), data);
    EXPECT_EQ(dev.files.ModeOf(dir + "/" + name).value_or(0) & 07777, 0600u);
  }
}

TEST_F(BackupTest, AWriteThatFailsLeavesNoManifest) {
  auto files = backupFiles(dev, ctx);
  ASSERT_TRUE(files);
  const std::string dir = backupDir(kStart);
  // Only the write of report.txt fails. Because manifest.json is held back to the end, the failure
  // comes before it and the folder is left without a manifest.
  dev.FailWith = [](const std::string& op, const std::string& path) {
    return op == "write" && path.ends_with("/report.txt") ? base::Error("no space left") : base::Error();
  };
  EXPECT_EQ(writeBackup(dev, dir, *files).message(), "no space left");
  EXPECT_FALSE(dev.files.Exists(dir + "/manifest.json"));
  // A folder name of 13 digits is outside the whitelist: nothing is made.
  dev.FailWith = nullptr;
  // This name has 13 digits. writeBackup returns the device's error unchanged, so the expected
  // message is the device's refusal, and no folder appears.
  const std::string bad = "/etc/lighttpd/kelva/backup/2024050110111";
  EXPECT_EQ(writeBackup(dev, bad, *files).message(), "refusing to write " + bad);
  EXPECT_FALSE(dev.files.Exists(bad));
}

}  // namespace
}  // namespace kelva::configure
