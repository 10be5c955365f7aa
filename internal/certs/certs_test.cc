/*
 * Exercises PEM reading, DER parsing and Summarize using certificates built on the fly by the test
 * certificate maker. Table-driven tests run each case under SCOPED_TRACE so a failure names its
 * case. Times are given as fixed epoch seconds, which keeps the DaysLeft results independent of
 * the clock.
 */
#include "internal/certs/certs.h"

#include <openssl/x509.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "internal/base/crypto.h"
#include "internal/certs/testing/cert_maker.h"

namespace kelva::certs {
namespace {

using std::chrono::hours;
using std::chrono::seconds;
using std::chrono::system_clock;
using testing::CertSpec;
using ::testing::ElementsAre;

// Builds a system_clock time from whole epoch seconds.
system_clock::time_point At(int64_t epoch) { return system_clock::time_point(seconds(epoch)); }

const testing::Key& Rsa2048() {
  // A single RSA key is generated once and reused by most cases, since RSA key generation is slow.
  static const testing::Key k = testing::RSAKey(2048);
  return k;
}

Certificate Parse(const std::string& der) {
  base::Expected<Certificate> c = ParseDER(der);
  EXPECT_TRUE(c.ok()) << c.error().message();
  return *c;
}

TEST(CertificatesTest, SkipsOtherBlocksAndKeepsFileOrder) {
  std::string leaf = testing::MakeDER({.key = Rsa2048(), .subject = {{"CN", "leaf"}}});
  std::string ca = testing::MakeDER({.key = Rsa2048(), .subject = {{"CN", "ca"}}});
  // As the controller's certificate file holds them: key first, garbage between.
  std::string text = testing::KeyPEM(Rsa2048()) + "garbage\x01\xff\n" + testing::PEM(leaf) +
                     "-----BEGIN CERTIFICATE-----\nnot base64!\n-----END CERTIFICATE-----\n" +
                     testing::PEM(ca) + "-----BEGIN X509 CRL-----\nYWJj\n-----END X509 CRL-----\n";
  base::Expected<std::vector<Certificate>> certs = Certificates(text);
  ASSERT_TRUE(certs.ok()) << certs.error().message();
  ASSERT_EQ(certs->size(), 2u);
  EXPECT_EQ((*certs)[0].DER(), leaf);
  EXPECT_EQ((*certs)[1].DER(), ca);
}

TEST(CertificatesTest, Errors) {
  std::string good = testing::PEM(testing::MakeDER({.key = Rsa2048()}));
  std::string damaged = testing::MakeDER({.key = Rsa2048()});
  // Flipping one byte and cutting 40 bytes off the end leaves DER that d2i_X509 rejects.
  damaged[damaged.size() / 2] ^= 0x55;
  damaged.resize(damaged.size() - 40);
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"empty", "", "no certificate found"},
      {"only a key", testing::KeyPEM(Rsa2048()), "no certificate found"},
      {"lower-case label", "-----BEGIN certificate-----\nYWJj\n-----END certificate-----\n", "no certificate found"},
      {"damaged first block before a good one", testing::PEM(damaged) + good, "x509: malformed certificate"},
      {"bytes that are no certificate", "-----BEGIN CERTIFICATE-----\nYWJj\n-----END CERTIFICATE-----\n" + good,
       "x509: malformed certificate"},
      {"trailing bytes", testing::PEM(testing::MakeDER({.key = Rsa2048()}) + "xx"), "x509: trailing data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Expected<std::vector<Certificate>> r = Certificates(c.text);
    ASSERT_FALSE(r.ok());
    // StartsWith is used because ParseDER may append OpenSSL's reason after the fixed prefix.
    EXPECT_THAT(r.error().message(), ::testing::StartsWith(c.error));
  }
}

TEST(SummarizeTest, NamesKeysAndSignatures) {
  const auto now = At(1800000000);
  struct Case {
    const char* name;
    CertSpec spec;
    std::string subject, keyType;
    int bits;
    std::string signature;
  };
  const Case cases[] = {
      {"RSA 1024 SHA-1", {.key = testing::RSAKey(1024), .subject = {{"O", "KELVA"}, {"CN", "ctl"}}, .md = EVP_sha1()},
       "ctl", "RSA", 1024, "SHA1-RSA"},
      {"MD5", {.key = Rsa2048(), .md = EVP_md5()}, "controller", "RSA", 2048, "MD5-RSA"},
      {"SHA-512", {.key = Rsa2048(), .md = EVP_sha512()}, "controller", "RSA", 2048, "SHA512-RSA"},
      {"RSA-PSS", {.key = Rsa2048(), .md = EVP_sha384(), .pss = true}, "controller", "RSA", 2048, "SHA384-RSAPSS"},
      {"ECDSA P-256", {.key = testing::ECKey("P-256")}, "controller", "ECDSA", 256, "ECDSA-SHA256"},
      {"ECDSA P-521 SHA-512", {.key = testing::ECKey("P-521"), .md = EVP_sha512()}, "controller", "ECDSA", 521,
       "ECDSA-SHA512"},
      {"Ed25519", {.key = testing::Ed25519Key()}, "controller", "Ed25519", 256, "Ed25519"},
      {"no common name", {.key = Rsa2048(), .subject = {{"C", "DE"}, {"O", "KELVA"}}}, "O=KELVA,C=DE", "RSA", 2048,
       "SHA256-RSA"},
      {"UTF-8 name kept", {.key = Rsa2048(), .subject = {{"O", "Gew\xc3\xa4" "chshaus"}}}, "O=Gew\xc3\xa4" "chshaus",
       "RSA", 2048, "SHA256-RSA"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model::CertSummary s = Summarize(Parse(testing::MakeDER(c.spec)), now);
    EXPECT_EQ(s.Subject, c.subject);
    EXPECT_EQ(s.Issuer, c.subject);  // self-signed
    EXPECT_EQ(s.KeyType, c.keyType);
    EXPECT_EQ(s.KeyBits, c.bits);
    EXPECT_EQ(s.Signature, c.signature);
    EXPECT_TRUE(s.SelfSigned);
    EXPECT_FALSE(s.Factory);
  }
}

// An algorithm outside the named list is named by its object identifier:
// here the SHA-256 identifier recoded to MD2's (1.2.840.113549.1.1.2).
TEST(SummarizeTest, UnnamedSignatureByItsIdentifier) {
  std::string der = testing::MakeDER({.key = Rsa2048()});
  const std::string sha256 = "\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x01\x0b";
  const std::string md2 = "\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x01\x02";
  // Every occurrence is replaced, both the one inside the signed part and the outer one, with the
  // same length so no DER length changes. Parsing does not verify the signature, so the edited
  // certificate still parses. Each search restarts at the replaced spot, which no longer matches.
  for (size_t at = der.find(sha256); at != std::string::npos; at = der.find(sha256, at)) der.replace(at, md2.size(), md2);
  EXPECT_EQ(Summarize(Parse(der), At(1800000000)).Signature, "1.2.840.113549.1.1.2");
}

TEST(SummarizeTest, AlternativeNamesDNSFirst) {
  model::CertSummary s = Summarize(
      Parse(testing::MakeDER({.key = Rsa2048(), .dns = {"controller.local", "plc"}, .ips = {"192.168.1.10", "fe80::1"}})),
      At(1800000000));
  // The DNS names come first even though addresses are also present, matching the two passes in
  // AltNames.
  EXPECT_THAT(s.Names, ElementsAre("controller.local", "plc", "192.168.1.10", "fe80::1"));
}

// Self-signed means the raw encoded names are equal: the same text encoded
// as PrintableString on one side and UTF8String on the other is not.
TEST(SummarizeTest, SelfSignedComparesEncodedNames) {
  testing::Key caKey = testing::RSAKey(2048);
  const auto now = At(1800000000);
  model::CertSummary issued = Summarize(
      Parse(testing::MakeDER({.key = Rsa2048(), .subject = {{"CN", "ctl"}}, .issuer = {{"CN", "Plant CA"}},
                              .issuerKey = caKey})),
      now);
  EXPECT_FALSE(issued.SelfSigned);
  EXPECT_EQ(issued.Issuer, "Plant CA");
  model::CertSummary recoded = Summarize(
      Parse(testing::MakeDER({.key = Rsa2048(), .subject = {{"CN", "ctl"}}, .issuer = {{"CN", "ctl"}},
                              .subjectType = V_ASN1_UTF8STRING, .issuerType = V_ASN1_PRINTABLESTRING})),
      now);
  EXPECT_EQ(recoded.Subject, recoded.Issuer);
  // The subject and issuer read the same as text, yet their encodings differ, so SelfSigned is
  // false.
  EXPECT_FALSE(recoded.SelfSigned);
}

TEST(SummarizeTest, DaysLeftRoundsDown) {
  const int64_t end = 1767225599;  // 2025-12-31 23:59:59 UTC
  Certificate c = Parse(testing::MakeDER({.key = Rsa2048(), .notBefore = 1735689600, .notAfter = end}));
  struct Case {
    const char* name;
    system_clock::time_point now;
    int days;
  };
  const Case cases[] = {
      {"same UTC day, 23 hours before", At(end) - hours(23), 0},
      {"at the moment it expires", At(end), 0},
      {"half a second after", At(end) + std::chrono::milliseconds(500), -1},
      {"12 hours after", At(end) + hours(12), -1},
      {"25 hours after", At(end) + hours(25), -2},
      {"exactly one day before", At(end) - hours(24), 1},
      {"one day and a bit before", At(end) - hours(24) - std::chrono::milliseconds(1), 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(Summarize(c, k.now).DaysLeft, k.days);
  }
  model::CertSummary s = Summarize(c, At(end));
  EXPECT_EQ(s.NotBefore, "2025-01-01");
  EXPECT_EQ(s.NotAfter, "2025-12-31");
}

// The simulated firmware's factory certificate: the fingerprint this build
// carries, as OpenSSL computes it.
TEST(SummarizeTest, RecognisesTheFactoryCertificate) {
  // The path is relative to the directory the test runs in.
  std::ifstream in("../../sim/firmware/certs/factory.pem");
  std::stringstream text;
  text << in.rdbuf();
  ASSERT_FALSE(text.str().empty());
  base::Expected<std::vector<Certificate>> certs = Certificates(text.str());
  ASSERT_TRUE(certs.ok()) << certs.error().message();
  ASSERT_EQ(certs->size(), 1u);
  model::CertSummary s = Summarize((*certs)[0], At(1800000000));
  EXPECT_TRUE(s.Factory);
  EXPECT_EQ(s.SHA256, "99150410171673e0265b6672a42ebbce6a9554bf42924cabb176342e2783104a");
  EXPECT_EQ(s.KeyType, "RSA");
  EXPECT_EQ(s.KeyBits, 1024);
  EXPECT_EQ(s.Signature, "SHA1-RSA");
  EXPECT_EQ(s.Subject, "PFC200");
  EXPECT_TRUE(s.SelfSigned);
  EXPECT_EQ(Fingerprint((*certs)[0]), base::Sha256Hex((*certs)[0].DER()));
  EXPECT_FALSE(IsFactory(""));
  // Neither an empty string nor a fingerprint outside the set matches.
  EXPECT_FALSE(IsFactory(std::string(64, '0')));
}

}  // namespace
}  // namespace kelva::certs
