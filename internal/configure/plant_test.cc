// The settings reader against the controllers of the "tls" plant: real
// sshd, the configuration tool stand-ins, lighttpd's files as each variant
// lays them out, and untrusted answers put in place with the plant's faults.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/configure/settings.h"
#include "sim/testing/plant.h"

namespace kelva::configure {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Reads a plant controller with the given password, expects sign-in to succeed (an empty
// loginStatus) and returns only the status.
model::ConfigStatus ReadOf(const std::string& name, const std::string& password) {
  remote::Login login{.Password = password, .HasPassword = true};
  ControllerRead r = ReadController(plant::Address(name), login, std::chrono::system_clock::now());
  EXPECT_EQ(r.loginStatus, "") << name;
  return r.status;
}

// The usual read, signed in as root with the plant's own password.
model::ConfigStatus ReadOf(const std::string& name) { return ReadOf(name, plant::RootPassword(name)); }

TEST(ReadPlantTest, EveryVariant) {
  model::ConfigStatus standard = ReadOf("standard");
  EXPECT_EQ(standard.Error, "");
  EXPECT_EQ(standard.Model, "750-8212");
  EXPECT_EQ(standard.Firmware, "03.10.08(22)");
  EXPECT_EQ(standard.Hostname, "standard");
  // These versions come from the plant image, so only their shape is checked.
  EXPECT_THAT(standard.Lighttpd, ::testing::MatchesRegex("1\\.4\\.[0-9]+"));
  EXPECT_THAT(standard.OpenSSL, ::testing::StartsWith("3."));
  EXPECT_TRUE(standard.TLS13Capable);
  EXPECT_EQ(standard.SSH, (model::SSHStatus{.State = "enabled", .RootAccess = "enabled", .PasswordLogin = "enabled"}));
  EXPECT_EQ(standard.WebMode, "http+https");
  EXPECT_EQ(standard.TLSProfile, "standard");
  EXPECT_EQ(standard.Layout, "unmodified");
  ASSERT_TRUE(standard.Certificate.has_value());
  EXPECT_TRUE(standard.Certificate->Factory);

  model::ConfigStatus strong = ReadOf("strong");
  EXPECT_EQ(strong.TLSProfile, "strong");
  EXPECT_EQ(strong.Layout, "unmodified");
  ASSERT_TRUE(strong.Certificate.has_value());
  EXPECT_FALSE(strong.Certificate->Factory);
  EXPECT_EQ(strong.Certificate->KeyType, "RSA");
  EXPECT_EQ(strong.Certificate->Subject, "strong");

  // The GnuTLS web server's files are not the shipped ones.
  model::ConfigStatus des = ReadOf("des");
  EXPECT_EQ(des.Layout, "modified");
  // Changed names each file that differs from the shipped one, in the order the reader reports
  // them.
  EXPECT_THAT(des.Changed, ElementsAre("lighttpd.conf", "tls-standard.conf", "tls-strong.conf"));
  EXPECT_EQ(des.Certificate->KeyType, "ECDSA");

  model::ConfigStatus expired = ReadOf("expired");
  EXPECT_EQ(expired.WebMode, "https");
  EXPECT_EQ(expired.TLSProfile, "unknown");  // tls.conf is a plain file
  EXPECT_EQ(expired.Layout, "unmodified");
  ASSERT_TRUE(expired.Certificate.has_value());
  // DaysLeft goes below zero once NotAfter has passed.
  EXPECT_LT(expired.Certificate->DaysLeft, 0);
  EXPECT_EQ(expired.Certificate->NotAfter.substr(0, 4), "2020");

  model::ConfigStatus edited = ReadOf("edited");
  EXPECT_EQ(edited.WebMode, "http");
  EXPECT_EQ(edited.TLSProfile, "standard");
  EXPECT_EQ(edited.Layout, "modified");
  EXPECT_THAT(edited.Changed, ElementsAre("lighttpd.conf"));
}

TEST(ReadPlantTest, ConnectionFailures) {
  // A rejected password leaves the settings empty; only Error and Detail are filled.
  ControllerRead wrong = ReadController(plant::Address("standard"), {.Password = "wrong", .HasPassword = true},
                                        std::chrono::system_clock::now());
  EXPECT_EQ(wrong.loginStatus, "password_rejected");
  EXPECT_EQ(wrong.status.Error, "Password was not accepted");
  EXPECT_NE(wrong.status.Detail, "");
  EXPECT_EQ(wrong.status.WebMode, "");
  // An empty Login has no password, which is reported as needs_password rather than as a
  // rejection.
  ControllerRead none = ReadController(plant::Address("standard"), {}, std::chrono::system_clock::now());
  EXPECT_EQ(none.loginStatus, "needs_password");
}

// A controller's answers are untrusted. Each fault is put back before the
// next, whatever the read gave.
TEST(ReadPlantTest, UntrustedAnswers) {
  // setup runs shell commands on the controller, faults and restore are plant::Fault commands, and
  // check inspects the read status.
  struct Case {
    const char* name;
    std::vector<std::string> setup, faults, restore;
    std::function<void(const model::ConfigStatus&)> check;
  };
  const Case cases[] = {
      {"text that is not UTF-8, a capitalised word, a long version",
       {},
       {"command hostname print 'plc-\\0377\\0376\\001\\nsecond\\n' '^$'",
        "command /etc/config-tools/get_ssh_config print 'Enabled\\n' '^state$'",
        "command /usr/sbin/lighttpd print 'lighttpd/1.4." + std::string(200, '9') + " (ssl)\\n' '^-v$'"},
       {"command hostname clear", "command /etc/config-tools/get_ssh_config clear", "command /usr/sbin/lighttpd clear"},
       [](const model::ConfigStatus& s) {
         // Only the first line of the answer is kept, with its raw bytes as they are.
         EXPECT_EQ(s.Hostname, "plc-\xff\xfe\x01");
         // The capitalised answer is not taken, so State stays empty while the other SSH fields
         // read normally.
         EXPECT_EQ(s.SSH.State, "");
         EXPECT_EQ(s.SSH.RootAccess, "enabled");
         // A version of 200 digits is kept whole.
         EXPECT_EQ(s.Lighttpd, "1.4." + std::string(200, '9'));
       }},
      {"certificate answer with garbage between blocks and a chain",
       {"{ printf 'junk\\377\\n'; cat /etc/lighttpd/https-cert.pem; printf 'more junk\\n'; "
        "cat /etc/.kelva-sim/sim/firmware/certs/factory.pem; } >/tmp/cert-answer"},
       {"command openssl print @/tmp/cert-answer '^x509 '"},
       {"command openssl clear"},
       [](const model::ConfigStatus& s) {
         ASSERT_TRUE(s.Certificate.has_value());
         EXPECT_EQ(s.Certificate->Subject, "strong");  // the first block, the leaf
         EXPECT_FALSE(s.Certificate->Factory);
         EXPECT_THAT(s.OpenSSL, ::testing::StartsWith("3."));  // other calls run the real openssl
       }},
      {"failing commands and a layout file that is a directory",
       {"mv /etc/lighttpd/mode_off.conf /tmp/mode_off.conf && mkdir /etc/lighttpd/mode_off.conf"},
       {"command openssl fail '^version$'", "command hostname fail '^$'"},
       {"command openssl clear", "command hostname clear"},
       [](const model::ConfigStatus& s) {
         // A failing version command leaves OpenSSL empty and TLS13Capable false.
         EXPECT_EQ(s.OpenSSL, "");
         EXPECT_FALSE(s.TLS13Capable);
         EXPECT_EQ(s.Hostname, "");
         // A layout file that is a directory makes Layout unknown and leaves the Changed list
         // empty.
         EXPECT_EQ(s.Layout, "unknown");
         EXPECT_THAT(s.Changed, IsEmpty());
         EXPECT_TRUE(s.Certificate.has_value());
       }},
      {"an answer of two mebibytes",
       {"{ echo big-first-line; head -c 2097152 /dev/urandom; } >/tmp/big"},
       {"command hostname print @/tmp/big '^$'"},
       {"command hostname clear"},
       [](const model::ConfigStatus& s) {
         // Read in full, or cut at the output limit and then empty: never
         // anything else, and the read goes on.
         EXPECT_THAT(s.Hostname, ::testing::AnyOf("", "big-first-line"));
         // The read goes on past the oversized answer and still fills the other fields.
         EXPECT_EQ(s.Model, "750-8212");
         EXPECT_EQ(s.TLSProfile, "strong");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // ASSERT ends the test if the plant cannot be prepared, before the read is attempted.
    for (const auto& sh : c.setup) ASSERT_EQ(plant::Exec("strong", sh).code, 0) << sh;
    for (const auto& f : c.faults) ASSERT_EQ(plant::Fault("strong", f).code, 0) << f;
    model::ConfigStatus s = ReadOf("strong");
    // Faults are cleared before the checks run, so each case starts from the plant as it was.
    for (const auto& f : c.restore) EXPECT_EQ(plant::Fault("strong", f).code, 0) << f;
    // Undoes the directory swap and the temporary files of any case; the shell test makes it do
    // nothing where no swap was made.
    EXPECT_EQ(plant::Exec("strong", "if [ -d /etc/lighttpd/mode_off.conf ]; then rmdir /etc/lighttpd/mode_off.conf && "
                                    "mv /tmp/mode_off.conf /etc/lighttpd/mode_off.conf; fi; rm -f /tmp/big /tmp/cert-answer")
                  .code,
              0);
    EXPECT_EQ(s.Error, "");
    c.check(s);
  }
  // A last read confirms that the restores left the layout unmodified.
  EXPECT_EQ(ReadOf("strong").Layout, "unmodified") << "the plant is as it was";
}

}  // namespace
}  // namespace kelva::configure
