/*
 * Tests Read against a scripted controller. FakeRunner answers command lines from a map and
 * records every line it is asked. Controller fills that map and an in-memory file session with a
 * shipped Standard-profile setup, and each test compares the resulting record. Each case in the
 * UntrustedAnswers table starts from a fresh Controller, applies one change and checks only the
 * fields that change touches.
 */
#include "internal/configure/settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "internal/certs/testing/cert_maker.h"
#include "internal/remote/testing/memory_session.h"
#include "internal/tlsconf/settings.h"

namespace kelva::configure {
namespace {

using ::testing::ElementsAre;
using std::chrono::system_clock;

// Answers the command lines it knows; every other line fails as a missing
// command would. Records what was run.
class FakeRunner : public remote::CommandRunner {
 public:
  // Keyed by the exact command line; a value may be an error, which mimics a failing command.
  std::map<std::string, base::Expected<std::string>> answers;
  // Every line asked, known or not, in the order asked.
  std::vector<std::string> ran;

  base::Expected<std::string> Output(const std::string& cmd) override { return Answer(cmd); }
  base::Expected<std::string> OutputTimeout(const std::string& cmd, std::chrono::nanoseconds limit) override {
    // Every read command must get the 10-second limit; a different limit fails the test, but the
    // command is still answered.
    EXPECT_EQ(limit, std::chrono::seconds(10)) << cmd;
    return Answer(cmd);
  }
  // Any call here fails the test, since Read must only use combined output.
  remote::Result RunTimeout(const std::string& cmd, std::chrono::nanoseconds, base::Error*) override {
    ADD_FAILURE() << "the reader uses combined output only: " << cmd;
    return {};
  }

 private:
  base::Expected<std::string> Answer(const std::string& cmd) {
    ran.push_back(cmd);
    auto it = answers.find(cmd);
    // 127 is the exit status a shell gives for a command it cannot find.
    if (it == answers.end()) return base::Error("Process exited with status 127");
    return it->second;
  }
};

// A fixed time, so the certificate's days left do not depend on when the test runs.
const system_clock::time_point kNow = system_clock::time_point(std::chrono::seconds(1800000000));

std::string Shipped(std::string_view name) {
  // Reads the firmware's shipped copy from a path relative to the working directory; a file that
  // cannot be opened reads as empty.
  std::ifstream in("../../sim/firmware/lighttpd/" + std::string(name), std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A controller as the firmware ships it, in the Standard profile.
struct Controller {
  FakeRunner run;
  remote::MemorySession fs;
  std::string leafDER;

  Controller() {
    // Static, so the 2048-bit RSA key and its certificate are made once for all Controllers rather
    // than once per case.
    static const std::string der =
        certs::testing::MakeDER({.key = certs::testing::RSAKey(2048), .subject = {{"CN", "plc-1"}}});
    leafDER = der;
    run.answers = {
        {"/etc/config-tools/get_typelabel_value ORDER", std::string("750-8212\n")},
        {"/etc/config-tools/get_coupler_details firmware-revision", std::string("03.10.08(22)\n")},
        {"hostname", std::string("PFC200-4A2B1C\n")},
        {"/usr/sbin/lighttpd -v", std::string("lighttpd/1.4.59 (ssl) - a light and fast webserver\n")},
        {"/etc/config-tools/get_ssh_config state", std::string("enabled\n")},
        {"/etc/config-tools/get_ssh_config root-access-state", std::string("enabled\n")},
        {"/etc/config-tools/get_ssh_config password-request-state", std::string("disabled\n")},
        {"openssl version", std::string("OpenSSL 1.1.1k  25 Mar 2021\n")},
        {"openssl x509 -in /etc/lighttpd/https-cert.pem", certs::testing::PEM(leafDER)},
    };
    // Every known file holds its shipped bytes, which CheckLayout should report as unmodified.
    for (std::string_view name : tlsconf::kKnownFiles) {
      fs.AddFile("/etc/lighttpd/" + std::string(name), Shipped(name));
    }
    // mode.conf links to a bare name and tls.conf to an absolute path; both forms must map to a
    // word.
    fs.AddSymlink("/etc/lighttpd/mode.conf", "mode_http+https.conf");
    fs.AddSymlink("/etc/lighttpd/tls.conf", "/etc/lighttpd/tls-standard.conf");
  }
  model::ConfigStatus Read() { return configure::Read(run, fs, kNow); }
};

TEST(ReadTest, ShippedControllerInTheTenSteps) {
  Controller c;
  model::ConfigStatus s = c.Read();
  EXPECT_EQ(s.Model, "750-8212");
  EXPECT_EQ(s.Firmware, "03.10.08(22)");
  EXPECT_EQ(s.Hostname, "PFC200-4A2B1C");
  EXPECT_EQ(s.Lighttpd, "1.4.59");
  EXPECT_EQ(s.OpenSSL, "1.1.1k");
  EXPECT_TRUE(s.TLS13Capable);
  EXPECT_EQ(s.SSH, (model::SSHStatus{.State = "enabled", .RootAccess = "enabled", .PasswordLogin = "disabled"}));
  EXPECT_EQ(s.WebMode, "http+https");
  EXPECT_EQ(s.TLSProfile, "standard");
  EXPECT_EQ(s.Layout, "unmodified");
  EXPECT_TRUE(s.Changed.empty());
  ASSERT_TRUE(s.Certificate.has_value());
  EXPECT_EQ(s.Certificate->Subject, "plc-1");
  EXPECT_TRUE(s.Host.empty() && s.Error.empty() && s.Detail.empty());
  // All nine commands run, in kReadCommands order, none of them twice.
  EXPECT_THAT(c.run.ran, ElementsAre("/etc/config-tools/get_typelabel_value ORDER",
                                     "/etc/config-tools/get_coupler_details firmware-revision", "hostname",
                                     "/usr/sbin/lighttpd -v", "/etc/config-tools/get_ssh_config state",
                                     "/etc/config-tools/get_ssh_config root-access-state",
                                     "/etc/config-tools/get_ssh_config password-request-state", "openssl version",
                                     "openssl x509 -in /etc/lighttpd/https-cert.pem"));
  // The certificate file, which holds the private key, is never read.
  EXPECT_FALSE(c.fs.Exists("/etc/lighttpd/https-cert.pem"));
}

TEST(ReadTest, NothingAnswersLeavesDefaults) {
  FakeRunner run;
  remote::MemorySession fs;
  model::ConfigStatus s = Read(run, fs, kNow);
  // Every field except the three "unknown" defaults is at its zero value; the equality compares
  // the whole record.
  model::ConfigStatus want{.WebMode = "unknown", .TLSProfile = "unknown", .Layout = "unknown"};
  EXPECT_EQ(s, want);
  // All the commands still run, even though each one fails.
  EXPECT_EQ(run.ran.size(), 9u);
}

// Each case changes one answer of the shipped controller and names the
// fields that must then differ.
TEST(ReadTest, UntrustedAnswers) {
  const std::string leaf = certs::testing::PEM(
      certs::testing::MakeDER({.key = certs::testing::RSAKey(2048), .subject = {{"CN", "leaf"}}}));
  const std::string ca = certs::testing::PEM(
      certs::testing::MakeDER({.key = certs::testing::RSAKey(2048), .subject = {{"CN", "root"}}}));
  // 2 << 20 is 2,097,152 bytes, so the version sits behind 2 MiB of filler.
  const std::string big(2 << 20, 'x');
  struct Case {
    const char* name;
    std::function<void(Controller&)> change;
    std::function<void(const model::ConfigStatus&)> check;
  };
  const Case cases[] = {
      {"failing command counts as empty output",
       [](Controller& c) { c.run.answers.at("hostname") = base::Error("Process exited with status 1"); },
       [](const model::ConfigStatus& s) { EXPECT_EQ(s.Hostname, ""); }},
      {"timed-out command",
       [](Controller& c) {
         // A timeout is just another error to Read, so it also counts as empty output.
         c.run.answers.at("openssl version") = base::Error("\"openssl version\" did not finish within 10s");
       },
       [](const model::ConfigStatus& s) {
         EXPECT_EQ(s.OpenSSL, "");
         EXPECT_FALSE(s.TLS13Capable);
         EXPECT_EQ(s.Model, "750-8212");  // the steps after it still ran
       }},
      {"first line only, blanks trimmed",
       [](Controller& c) { c.run.answers.at("hostname") = std::string("  \n\t plc-7 \r\nsecond\n"); },
       [](const model::ConfigStatus& s) { EXPECT_EQ(s.Hostname, "plc-7"); }},
      {"SSH words are exact",
       [](Controller& c) {
         c.run.answers.at("/etc/config-tools/get_ssh_config state") = std::string("Enabled\n");
         c.run.answers.at("/etc/config-tools/get_ssh_config root-access-state") = std::string("yes\n");
         // Blanks are trimmed before the exact comparison, and the second line is ignored.
         c.run.answers.at("/etc/config-tools/get_ssh_config password-request-state") =
             std::string(" disabled \nenabled\n");
       },
       [](const model::ConfigStatus& s) {
         EXPECT_EQ(s.SSH.State, "");
         EXPECT_EQ(s.SSH.RootAccess, "");
         EXPECT_EQ(s.SSH.PasswordLogin, "disabled");
       }},
      {"text that is not UTF-8 stays as bytes",
       [](Controller& c) { c.run.answers.at("hostname") = std::string("plc-\xff\xfe\x01\n"); },
       [](const model::ConfigStatus& s) { EXPECT_EQ(s.Hostname, "plc-\xff\xfe\x01"); }},
      {"oversized answer",
       [&](Controller& c) { c.run.answers.at("/usr/sbin/lighttpd -v") = big + " lighttpd/1.4.69"; },
       [](const model::ConfigStatus& s) { EXPECT_EQ(s.Lighttpd, "1.4.69"); }},
      {"a version of 200 characters",
       [](Controller& c) {
         // No length limit applies to a version; 200 characters pass through whole.
         c.run.answers.at("/usr/sbin/lighttpd -v") = "lighttpd/1.4." + std::string(200, '7');
         c.run.answers.at("openssl version") = "OpenSSL " + std::string(200, '1') + ".0.0";
       },
       [](const model::ConfigStatus& s) {
         EXPECT_EQ(s.Lighttpd, "1.4." + std::string(200, '7'));
         EXPECT_EQ(s.OpenSSL, std::string(200, '1') + ".0.0");
         // The test expects ParseOpenSSL to judge this long version as able to do TLS 1.3.
         EXPECT_TRUE(s.TLS13Capable);
       }},
      {"lighttpd answer without a version",
       [](Controller& c) { c.run.answers.at("/usr/sbin/lighttpd -v") = std::string("lighttpd/1.4\n"); },
       [](const model::ConfigStatus& s) { EXPECT_EQ(s.Lighttpd, ""); }},
      {"certificate file with garbage between blocks and a chain",
       [&](Controller& c) {
         // Bytes outside the PEM blocks are skipped and the first block wins, so the subject is
         // the leaf's, not the root's.
         c.run.answers.at("openssl x509 -in /etc/lighttpd/https-cert.pem") = "\x01garbage\n" + leaf + "\xff\xff\n" + ca;
       },
       [](const model::ConfigStatus& s) {
         ASSERT_TRUE(s.Certificate.has_value());
         EXPECT_EQ(s.Certificate->Subject, "leaf");
       }},
      {"openssl's error text is no certificate",
       [](Controller& c) {
         // Text without a CERTIFICATE block gives no certificate.
         c.run.answers.at("openssl x509 -in /etc/lighttpd/https-cert.pem") =
             std::string("Could not read certificate from /etc/lighttpd/https-cert.pem\n");
       },
       [](const model::ConfigStatus& s) { EXPECT_FALSE(s.Certificate.has_value()); }},
      {"damaged certificate",
       [](Controller& c) {
         // The block has the PEM frame, but its content is no certificate, so none is reported.
         c.run.answers.at("openssl x509 -in /etc/lighttpd/https-cert.pem") =
             std::string("-----BEGIN CERTIFICATE-----\nYWJj\n-----END CERTIFICATE-----\n");
       },
       [](const model::ConfigStatus& s) { EXPECT_FALSE(s.Certificate.has_value()); }},
      {"tls.conf a plain file",
       [](Controller& c) {
         // EXPECT_FALSE checks that the removal reported no error before a plain file takes the
         // link's place.
         EXPECT_FALSE(c.fs.Remove("/etc/lighttpd/tls.conf"));
         c.fs.AddFile("/etc/lighttpd/tls.conf", Shipped("tls-standard.conf"));
       },
       [](const model::ConfigStatus& s) {
         // ReadLink fails on a plain file, so the profile keeps its default, while WebMode, read
         // separately, is unaffected.
         EXPECT_EQ(s.TLSProfile, "unknown");
         EXPECT_EQ(s.WebMode, "http+https");
       }},
      {"links to files the firmware does not have",
       [](Controller& c) {
         EXPECT_FALSE(c.fs.Remove("/etc/lighttpd/mode.conf"));
         // A link target outside the firmware's set maps to "unknown".
         c.fs.AddSymlink("/etc/lighttpd/mode.conf", "mode_custom.conf");
       },
       [](const model::ConfigStatus& s) { EXPECT_EQ(s.WebMode, "unknown"); }},
      {"two files differ: sorted",
       [](Controller& c) {
         c.fs.AddFile("/etc/lighttpd/tls-strong.conf", "# edited\n");
         c.fs.AddFile("/etc/lighttpd/lighttpd.conf", Shipped("lighttpd.conf") + "server.max-connections = 256\n");
       },
       [](const model::ConfigStatus& s) {
         EXPECT_EQ(s.Layout, "modified");
         // Changed comes sorted by name, not in the order the files were altered.
         EXPECT_THAT(s.Changed, ElementsAre("lighttpd.conf", "tls-strong.conf"));
       }},
      {"one file missing, even with others changed",
       [](Controller& c) {
         c.fs.AddFile("/etc/lighttpd/tls-strong.conf", "# edited\n");
         // A missing known file outweighs any changes: Layout is "unknown" and no changed list is
         // given.
         EXPECT_FALSE(c.fs.Remove("/etc/lighttpd/mode_off.conf"));
       },
       [](const model::ConfigStatus& s) {
         EXPECT_EQ(s.Layout, "unknown");
         EXPECT_TRUE(s.Changed.empty());
       }},
      {"a known file that is a directory",
       [](Controller& c) {
         EXPECT_FALSE(c.fs.Remove("/etc/lighttpd/mode_off.conf"));
         // A directory cannot be read as a file, so it counts like a missing one.
         c.fs.AddDir("/etc/lighttpd/mode_off.conf");
       },
       [](const model::ConfigStatus& s) { EXPECT_EQ(s.Layout, "unknown"); }},
      {"an unreadable file",
       [](Controller& c) {
         // Only reads of lighttpd.conf fail, with SFTP status 4; an empty Error lets every other
         // operation through.
         c.fs.FailWith = [](const std::string& op, const std::string& path) {
           return op == "read" && path == "/etc/lighttpd/lighttpd.conf" ? remote::SftpError("read", path, 4)
                                                                         : base::Error();
         };
       },
       [](const model::ConfigStatus& s) { EXPECT_EQ(s.Layout, "unknown"); }},
  };
  // Each case gets a fresh Controller, so no change carries into the next case; SCOPED_TRACE tags
  // any failure with the case name.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Controller c;
    k.change(c);
    k.check(c.Read());
  }
}

}  // namespace
}  // namespace kelva::configure
