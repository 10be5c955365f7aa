/*
 * Tests the diagnostics report and its two helpers by comparing whole sections of the text.
 * Fixtures build one fully read controller: settings with a factory certificate, what the PC saw
 * on port 443, and a runtime health reading. Each Report test runs under the ReportTest fixture,
 * which pins the process time zone so the "Generated" line's local time and zone name come out the
 * same on every machine. The Section helper cuts one block out of the report, so most expectations
 * cover exactly one section.
 */
#include "internal/configure/report.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace kelva::configure {
namespace {

using ::testing::HasSubstr;
using std::chrono::seconds;

// 2024-05-01 10:11:12 UTC; 12:11 in Berlin (CEST).
const auto kNow = std::chrono::system_clock::time_point(seconds(1714558272));

// Pins TZ for each report test and puts the previous value (or its absence) back afterwards, so
// other tests in the same process keep their own zone.
class ReportTest : public ::testing::Test {
 protected:
  // Records whether TZ was set at all, because restoring an empty value is not the same as
  // unsetting it.
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    if (tz) saved_ = tz;
    had_ = tz != nullptr;
    setenv("TZ", "Europe/Berlin", 1);
    // tzset makes the C library reread TZ; without it the new zone might not affect the local-time
    // conversion inside Report.
    tzset();
  }
  void TearDown() override {
    if (had_) {
      setenv("TZ", saved_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    // Called after either branch so the restored zone takes effect for whatever runs next.
    tzset();
  }

 private:
  std::string saved_;
  bool had_ = false;
};

// The lines from `header` up to the next empty line (or the end).
std::string Section(const std::string& report, const std::string& header) {
  // Searching for the header between line feeds matches only a whole header line, never a header's
  // words inside another line. A header on the very first line has no preceding line feed and is
  // not found.
  size_t start = report.find("\n" + header + "\n");
  if (start == std::string::npos) return "";
  // The search starts one past the header's leading line feed, so the blank line that closes the
  // section is the first "\n\n" found.
  size_t end = report.find("\n\n", start + 1);
  // The length end - start keeps the section's final line feed and drops the blank line. When no
  // blank line follows, the rest of the report is returned.
  return report.substr(start + 1, end == std::string::npos ? std::string::npos : end - start);
}

// A certificate that is self-signed, marked as the factory one, and uses a 1024-bit RSA key with a
// SHA1 signature. The full-reading tests expect it to raise the HIGH factory-certificate finding.
model::CertSummary Factory() {
  return {.Subject = "PFC200",
          .Issuer = "PFC200",
          .Names = {"controller.local", "192.168.1.10"},
          .KeyType = "RSA",
          .KeyBits = 1024,
          .Signature = "SHA1-RSA",
          .NotBefore = "2019-06-30",
          .NotAfter = "2039-06-25",
          .DaysLeft = 5533,
          .SelfSigned = true,
          .Factory = true,
          .SHA256 = std::string(64, 'a')};
}

// Settings with HTTP served alongside HTTPS, modified web server files, and SSH root access with
// an empty root password. Together these feed the security findings and every line of CONTROLLER
// SETTINGS.
model::ConfigStatus Settings() {
  return {.Host = "192.168.1.10",
          .Model = "750-8212",
          .Firmware = "03.10.08(22)",
          .Hostname = "PFC200-4A2B1C",
          .OpenSSL = "1.1.1k",
          .TLS13Capable = true,
          .Lighttpd = "1.4.59",
          .WebMode = "http+https",
          .TLSProfile = "standard",
          .Layout = "modified",
          .Changed = {"lighttpd.conf", "tls-strong.conf"},
          .Certificate = Factory(),
          .SSH = {.State = "enabled", .RootAccess = "enabled", .PasswordLogin = "", .EmptyPassword = true}};
}

// Each row is a name, whether the controller accepted it, and the cipher suite it answered with.
// Refused rows carry no suite, and the report prints only "refused" for them.
model::TLSReport Seen() {
  return {.Host = "192.168.1.10",
          .Protocols = {{"TLS 1.0", true, "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA"},
                        {"TLS 1.1", false, ""},
                        {"TLS 1.2", true, "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256"},
                        {"TLS 1.3", false, ""}},
          .Weak = {{"CBC cipher suites", true, "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA"},
                   {"RSA key exchange", false, ""},
                   {"3DES", false, ""}}};
}

// Values chosen to reach the special cases: a Deleted binary, an AnalogOut of -1, a missing sudo,
// a database whose size is -1, journal leftovers and a negative clock skew.
model::HealthStatus Health() {
  return model::HealthStatus{
      .Host = "192.168.1.10",
      .Process = {.State = "running", .PID = 812, .UpSecs = 200000, .Deleted = true, .Source = "proc"},
      .Program = {.Path = "/usr/bin/cropctlbasic", .Size = 1500000, .Modified = "2024-04-30", .Version = "15.0.1"},
      .Autostart = {.State = "present", .Path = "/etc/init.d/runtime", .Sudo = "missing"},
      .Counts = {.Digital = 24, .AnalogOut = -1, .AnalogIn = 2, .Configured = 5, .Usable = 4, .Logged = 9,
                 .LastEvent = "2024-05-01 12:00:00"},
      .Databases = {{.Name = "Configuration", .Path = "/var/www/KELVA/test.db", .Size = 50000,
                     .Modified = "2024-05-01 09:00", .Check = "ok", .Journal = {"-wal", "-shm"}},
                    {.Name = "Logging", .Path = "/var/www/KELVA/log.db", .Size = -1, .Check = "unknown"}},
      .Clock = {.ControllerUTC = "2024-05-01 09:11:12", .SkewSecs = -3600, .Known = true, .TZ = "UTC",
                .ZoneCount = 44, .ZonesMissing = 553, .ZoneExamples = {"Asia/Almaty", "America/Asuncion"}},
      .FreeBytes = 8 << 20,
      .SQLite = "ok",
      .SQLiteReadonly = true,
  };
}

// When SSH and the port-443 probe both fail and health is empty, each section states so in one
// line. The Controller line then has no hostname in parentheses, and the certificate section is
// headed as presented on port 443 rather than as read on the controller.
TEST_F(ReportTest, NothingReadIsSaidPlainly) {
  model::ConfigStatus s{.Host = "192.168.1.10", .Error = "Password required"};
  model::TLSReport r{.Host = "192.168.1.10", .Error = "No HTTPS answer on port 443."};
  EXPECT_EQ(Report("14.33", kNow, s, r, {}),
            "KELVA controller diagnostics report\n"
            "Controller 192.168.1.10\n"
            "Generated 2024-05-01 12:11 CEST by KELVA Updater 14.33. Nothing on the controller was changed.\n"
            "\n"
            "FINDINGS\n"
            "  None.\n"
            "\n"
            "SEEN FROM THIS PC (port 443)\n"
            "  No HTTPS answer on port 443.\n"
            "\n"
            "CONTROLLER SETTINGS\n"
            "  Could not read the settings over SSH: Password required\n"
            "\n"
            "CONTROL RUNTIME\n"
            "  Not read.\n"
            "\n"
            "DATABASES\n"
            "  Not read.\n"
            "\n"
            "CERTIFICATE (as presented on port 443)\n"
            "  Not available.\n");
}

TEST_F(ReportTest, SectionsOfAFullReading) {
  const std::string report = Report("14.33", kNow, Settings(), Seen(), Health());
  // With settings read, the hostname follows the host in parentheses.
  EXPECT_TRUE(report.starts_with("KELVA controller diagnostics report\nController 192.168.1.10 (PFC200-4A2B1C)\n"));
  // Sections in order.
  size_t at = 0;
  // Each search starts just past the previous match, so the loop fails if any header is missing or
  // out of order.
  for (const char* header : {"\nFINDINGS\n", "\nSEEN FROM THIS PC (port 443)\n", "\nCONTROLLER SETTINGS\n",
                             "\nCONTROL RUNTIME\n", "\nDATABASES\n", "\nCERTIFICATE (read on the controller)\n"}) {
    size_t next = report.find(header, at);
    ASSERT_NE(next, std::string::npos) << header;
    at = next + 1;
  }
  // Protocol rows come first, then the weak-feature rows, all with the same column alignment,
  // followed by a fixed note on what a PC cannot test.
  EXPECT_EQ(Section(report, "SEEN FROM THIS PC (port 443)"),
            "SEEN FROM THIS PC (port 443)\n"
            "  TLS 1.0                accepted  TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA\n"
            "  TLS 1.1                refused\n"
            "  TLS 1.2                accepted  TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256\n"
            "  TLS 1.3                refused\n"
            "  CBC cipher suites      accepted  TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA\n"
            "  RSA key exchange       refused\n"
            "  3DES                   refused\n"
            "  Not tested from a PC: DHE cipher suites, SSLv3.\n");
  // The changed files are listed in parentheses after the layout. An empty PasswordLogin prints a
  // placeholder instead of a blank value. EmptyPassword true prints "empty" (compare "set" in the
  // backup test).
  EXPECT_EQ(Section(report, "CONTROLLER SETTINGS"),
            "CONTROLLER SETTINGS\n"
            "  Model                  750-8212\n"
            "  Firmware               03.10.08(22)\n"
            "  OpenSSL                1.1.1k\n"
            "  lighttpd               1.4.59\n"
            "  TLS 1.3 support        yes\n"
            "  Web access             http+https\n"
            "  TLS profile            standard\n"
            "  Web server files       modified (lighttpd.conf, tls-strong.conf)\n"
            "  SSH service            enabled\n"
            "  SSH root login         enabled\n"
            "  SSH password login     \xE2\x80\x94\n"
            "  Root password          empty\n");
  // UpSecs 200000 exceeds 172799, so duration shows 200000 / 86400 = 2 days. Size 1500000 /
  // 1048576 is about 1.43, printed as 1 MB. AnalogOut -1 prints "Unknown". SkewSecs -3600 is
  // negative, so the clock is "behind", and 3600 s falls in the minutes band: 60 minutes.
  EXPECT_EQ(Section(report, "CONTROL RUNTIME"),
            "CONTROL RUNTIME\n"
            "  Control program        running, PID 812, up 2 days, binary replaced since it started\n"
            "  Program file           /usr/bin/cropctlbasic \xC2\xB7 1 MB \xC2\xB7 2024-04-30 \xC2\xB7 PLC_VER 15.0.1\n"
            "  Starts at boot         /etc/init.d/runtime (but sudo is not installed)\n"
            "  Terminal bus           held by KELVA\n"
            "  Digital outputs        24\n"
            "  Analog outputs         Unknown\n"
            "  Analog inputs          2\n"
            "  Control points         5 configured, 4 usable by the runtime\n"
            "  Logged events          9\n"
            "  Last control event     2024-05-01 12:00:00\n"
            "  Controller clock       2024-05-01 09:11:12 UTC, 60 minutes behind this PC\n"
            "  Timezone               UTC\n"
            "  Timezones offered      44, missing 553 including Asia/Almaty, America/Asuncion\n");
  // 50000 / 1024 is about 48.8, shown as 48 KB. A Size of -1 reads "not found". FreeBytes 8 << 20
  // is exactly 8 MB. SQLiteReadonly adds the -readonly note.
  EXPECT_EQ(Section(report, "DATABASES"),
            "DATABASES\n"
            "  Configuration          48 KB \xC2\xB7 2024-05-01 09:00 \xC2\xB7 integrity ok \xC2\xB7 leftover -wal and -shm\n"
            "  Logging                not found\n"
            "  Free space             8 MB free\n"
            "  sqlite3                read with -readonly\n");
  // The certificate section is last, so the test takes everything from its header to the end.
  EXPECT_EQ(report.substr(report.find("CERTIFICATE (")),
            "CERTIFICATE (read on the controller)\n"
            "  Subject                PFC200\n"
            "  Issuer                 PFC200\n"
            "  Names                  controller.local, 192.168.1.10\n"
            "  Key                    RSA 1024\n"
            "  Signature              SHA1-RSA\n"
            "  Valid                  2019-06-30 to 2039-06-25 (5533 days left)\n"
            "  Self-signed            yes\n"
            "  WAGO factory           yes\n"
            "  SHA-256                " + std::string(64, 'a') + "\n");
}

// Runtime health findings must come before security findings, and severity labels are padded so
// that every title starts in the same column.
TEST_F(ReportTest, FindingsHealthFirstThenSecurityWithAdviceWrappedByCharacters) {
  const std::string report = Report("14.33", kNow, Settings(), Seen(), Health());
  const std::string findings = Section(report, "FINDINGS");
  size_t control = findings.find("\n  Control system\n"), security = findings.find("\n  Security\n");
  ASSERT_NE(control, std::string::npos);
  ASSERT_NE(security, std::string::npos);
  EXPECT_LT(control, security);
  EXPECT_THAT(findings, HasSubstr("\n  [HIGH]   WAGO factory certificate\n"));
  EXPECT_THAT(findings, HasSubstr("\n  [MEDIUM] Unencrypted HTTP is also served\n"));
  EXPECT_THAT(findings, HasSubstr("\n  [INFO]   Web server files differ from the WAGO originals\n"));
  // Advice lines: eleven blanks, at most 77 characters after them, and the
  // arrows in "Configuration → Ports and Services" count as one each.
  bool sawArrow = false;
  size_t pos = 0;
  // Every advice line starts with a line feed and eleven blanks. pos + 12 skips both to reach the
  // text.
  while ((pos = findings.find("\n           ", pos)) != std::string::npos) {
    size_t end = findings.find('\n', pos + 1);
    std::string text = findings.substr(pos + 12, end - pos - 12);
    size_t chars = 0;
    // Only bytes that are not UTF-8 continuation bytes are counted, so a multi-byte arrow counts
    // as one character.
    for (unsigned char c : text) chars += (c & 0xC0) != 0x80;
    EXPECT_LE(chars, 77u) << text;
    if (text.find("\xE2\x86\x92") != std::string::npos) sawArrow = true;
    pos = end;
  }
  // Proves that at least one checked advice line contained the multi-byte arrow, so the character
  // count was really exercised.
  EXPECT_TRUE(sawArrow);
  // Nothing anywhere ends in a blank.
  EXPECT_EQ(report.find(" \n"), std::string::npos);
  EXPECT_TRUE(report.ends_with("\n"));
}

// Controller-supplied text with line breaks, an escape byte and an invalid byte must stay on its
// own line.
TEST_F(ReportTest, ControllerTextCannotMakeLinesOfItsOwn) {
  model::ConfigStatus s = Settings();
  s.Hostname = "plc\n  [HIGH]   forged\r";
  s.Firmware = "03.10\x1b[2J\xff";
  const std::string report = Report("14.33", kNow, s, Seen(), Health());
  // The "\n" becomes one blank next to the two blanks already there, giving three blanks, and the
  // "\r" becomes the trailing blank before the closing parenthesis.
  EXPECT_THAT(report, HasSubstr("\nController 192.168.1.10 (plc   [HIGH]   forged )\n"));
  // The escape byte turns into a blank and the invalid byte into the replacement character, while
  // the printable "[2J" stays.
  EXPECT_THAT(report, HasSubstr("\n  Firmware               03.10 [2J\xEF\xBF\xBD\n"));
  EXPECT_EQ(report.find("\n  [HIGH]   forged"), std::string::npos);
}

// Backups build the report from settings and the port-443 view only, with an empty HealthStatus.
TEST_F(ReportTest, TheBackupsReportHasNoRuntimePart) {
  model::ConfigStatus s = Settings();
  s.Host = "";
  s.SSH.EmptyPassword = false;
  const std::string report = Report("14.33", kNow, s, Seen(), model::HealthStatus{});
  // Settings has no host here, yet the Controller line still shows one, taken from the port-443
  // report.
  EXPECT_THAT(report, HasSubstr("Controller 192.168.1.10 (PFC200-4A2B1C)\n"));
  EXPECT_EQ(report.find("Control system"), std::string::npos);
  EXPECT_EQ(Section(report, "CONTROL RUNTIME"), "CONTROL RUNTIME\n  Not read.\n");
  EXPECT_EQ(Section(report, "DATABASES"), "DATABASES\n  Not read.\n");
  EXPECT_THAT(report, HasSubstr("  Root password          set\n"));
}

// Shows that wrapping counts characters rather than bytes, drops blank-only input, and puts an
// over-long word on its own line.
TEST(Wrap, WordsByCharactersAndLongWordsAlone) {
  EXPECT_TRUE(wrap("", 77).empty());
  EXPECT_TRUE(wrap("   ", 77).empty());
  // "one two" is exactly 7 characters, so it fits at width 7. At width 6 every word needs its own
  // line.
  EXPECT_EQ(wrap("one two three", 7), (std::vector<std::string>{"one two", "three"}));
  EXPECT_EQ(wrap("one two three", 6), (std::vector<std::string>{"one", "two", "three"}));
  const std::string word(90, 'x');
  EXPECT_EQ(wrap("short " + word + " end", 77), (std::vector<std::string>{"short", word, "end"}));
  // "a → b" is five characters (seven bytes).
  EXPECT_EQ(wrap("a \xE2\x86\x92 b c", 5), (std::vector<std::string>{"a \xE2\x86\x92 b", "c"}));
}

// Each case sits on one side of a band edge. Values are floored within a band: 7199 s gives 119
// minutes and 172799 s gives 47 hours.
TEST(Duration, Bounds) {
  struct Case {
    int64_t secs;
    const char* text;
  };
  for (Case c : {Case{0, "0 seconds"}, Case{119, "119 seconds"}, Case{120, "2 minutes"}, Case{7199, "119 minutes"},
                 Case{7200, "2 hours"}, Case{172799, "47 hours"}, Case{172800, "2 days"}}) {
    EXPECT_EQ(duration(c.secs), c.text) << c.secs;
  }
}

}  // namespace
}  // namespace kelva::configure
