/*
 * Tests the JSON form of the diagnosis records. It checks exact dumps of what is written and what
 * is left out, the order of keys, round trips back to equal records, and reading of wrong-typed or
 * null input without exceptions.
 */
#include "internal/model/config.h"

#include <gtest/gtest.h>

#include <limits>

namespace kelva::model {
namespace {

CertSummary SampleCert() {
  // A negative DaysLeft and two names exercise the signed integer and the names list.
  return CertSummary{.Subject = "PFC200", .Issuer = "PFC200", .Names = {"controller.local", "10.0.0.5"},
                     .KeyType = "RSA", .KeyBits = 1024, .Signature = "SHA1-RSA",
                     .NotBefore = "2024-01-01", .NotAfter = "2043-12-27", .DaysLeft = -1,
                     .SelfSigned = true, .Factory = true, .SHA256 = std::string(64, 'a')};
}

TEST(ConfigJsonTest, EarlyFailureKeepsTheWordKeysEmpty) {
  // Only Error is set. The dump keeps host, tls13Capable, the three word keys and ssh even though
  // they are empty, and omits every other empty string and the absent certificate.
  ConfigStatus s{.Error = "Enter a hostname or IPv4 address."};
  EXPECT_EQ(Json(s).dump(),
            R"({"host":"","error":"Enter a hostname or IPv4 address.","tls13Capable":false,)"
            R"("webMode":"","tlsProfile":"","layout":"","ssh":{"emptyPassword":false}})");
  EXPECT_EQ(Json(s).get<ConfigStatus>(), s);
}

TEST(ConfigJsonTest, FullRecordsRoundTripInKeyOrder) {
  ConfigStatus s{.Host = "10.0.0.5", .Model = "750-8212", .Firmware = "03.10.08(22)",
                 .Hostname = "PFC200-1", .OpenSSL = "1.1.1k", .TLS13Capable = true,
                 .Lighttpd = "1.4.59", .WebMode = "https", .TLSProfile = "standard",
                 .Layout = "modified", .Changed = {"lighttpd.conf"}, .Certificate = SampleCert(),
                 .SSH = {.State = "enabled", .RootAccess = "enabled", .PasswordLogin = "disabled",
                         .EmptyPassword = true}};
  Json j = s;
  std::string keys;
  // Walks the object in its stored order; the expected list matches the order to_json writes,
  // without the empty error and detail.
  for (const auto& [k, v] : j.items()) keys += k + " ";
  EXPECT_EQ(keys,
            "host model firmware hostname openssl tls13Capable lighttpd webMode tlsProfile layout "
            "changed certificate ssh ");
  EXPECT_EQ(j["certificate"].dump(),
            R"({"subject":"PFC200","issuer":"PFC200","names":["controller.local","10.0.0.5"],)"
            R"("keyType":"RSA","keyBits":1024,"signature":"SHA1-RSA","notBefore":"2024-01-01",)"
            R"("notAfter":"2043-12-27","daysLeft":-1,"selfSigned":true,"factory":true,"sha256":")" +
                std::string(64, 'a') + R"("})");
  EXPECT_EQ(j["ssh"].dump(),
            R"({"state":"enabled","rootAccess":"enabled","passwordLogin":"disabled","emptyPassword":true})");
  EXPECT_EQ(j.get<ConfigStatus>(), s);

  // The TLS 1.3 result has no suite, so its dump lacks the "suite" key.
  TLSReport r{.Host = "10.0.0.5",
              .Protocols = {{"TLS 1.2", true, "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256"}, {"TLS 1.3", false, ""}},
              .Weak = {{"3DES", false, ""}},
              .Certificate = SampleCert()};
  EXPECT_EQ(Json(r)["protocols"].dump(),
            R"([{"name":"TLS 1.2","accepted":true,"suite":"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256"},)"
            R"({"name":"TLS 1.3","accepted":false}])");
  EXPECT_EQ(Json(r).get<TLSReport>(), r);
}

TEST(ConfigJsonTest, ReportWithoutResultsSendsNullLists) {
  // With no results and no certificate, both lists dump as null and no certificate key appears;
  // reading back gives empty lists again.
  TLSReport r{.Host = "10.0.0.5", .Error = "No HTTPS answer on port 443."};
  EXPECT_EQ(Json(r).dump(),
            R"({"host":"10.0.0.5","error":"No HTTPS answer on port 443.","protocols":null,"weak":null})");
  EXPECT_EQ(Json(r).get<TLSReport>(), r);
}

// The front end hands these records back; whatever it sends must read
// without an exception.
TEST(ConfigJsonTest, ReadsWrongTypesAsDefaults) {
  // Every value here has the wrong type and falls back to its default; changed keeps only its
  // string element.
  Json j = Json::parse(R"({"host":5,"tls13Capable":"yes","changed":["a",3,null],"certificate":null,
                           "ssh":[],"webMode":{"x":1}})");
  ConfigStatus s = j.get<ConfigStatus>();
  EXPECT_EQ(s.Host, "");
  EXPECT_FALSE(s.TLS13Capable);
  EXPECT_EQ(s.Changed, std::vector<std::string>{"a"});
  EXPECT_FALSE(s.Certificate.has_value());
  EXPECT_EQ(s.WebMode, "");

  // accepted 1 reads as false, and the bare "x" entry is skipped. keyBits 1.5 is not an integer
  // and reads as 0. daysLeft below the int range clamps to its minimum, and names "a" is not an
  // array.
  Json t = Json::parse(R"({"protocols":[{"name":"TLS 1.0","accepted":1},"x"],"weak":"no",
                           "certificate":{"keyBits":1.5,"daysLeft":-99999999999,"names":"a"}})");
  TLSReport r = t.get<TLSReport>();
  ASSERT_EQ(r.Protocols.size(), 1u);
  EXPECT_FALSE(r.Protocols[0].Accepted);
  EXPECT_TRUE(r.Weak.empty());
  ASSERT_TRUE(r.Certificate.has_value());
  EXPECT_EQ(r.Certificate->KeyBits, 0);
  EXPECT_EQ(r.Certificate->DaysLeft, std::numeric_limits<int>::min());
  EXPECT_TRUE(r.Certificate->Names.empty());
  // A null document reads as the default report.
  EXPECT_EQ(Json(nullptr).get<TLSReport>(), TLSReport{});
}

}  // namespace
}  // namespace kelva::model
