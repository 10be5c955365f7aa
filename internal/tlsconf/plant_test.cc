// The TLS check and the wait for the web pages against the web servers of
// the "tls" plant (OpenSSL and GnuTLS lighttpd, every TLS profile), each
// check compared with nmap's cipher scan of the same controller.
#include <stdio.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "internal/tlsconf/scan.h"
#include "internal/tlsconf/waitweb.h"
#include "sim/testing/plant.h"

namespace kelva::tlsconf {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The controllers compared with nmap; "edited" serves HTTP only, so the loop below expects
// kNoHTTPS and an empty nmap result for it.
const char* const kControllers[] = {"standard", "strong", "des", "expired", "edited"};

// What nmap's ssl-enum-ciphers saw: protocol name -> IANA suite names.
std::map<std::string, std::vector<std::string>> Nmap(const std::string& host) {
  std::map<std::string, std::vector<std::string>> out;
  // stderr is merged into the pipe so that the failure message for pclose below also shows what
  // nmap complained about.
  FILE* p = ::popen(("nmap -Pn -n --script ssl-enum-ciphers -p 443 " + host + " 2>&1").c_str(), "r");
  if (p == nullptr) {
    ADD_FAILURE() << "cannot run nmap";
    return out;
  }
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  // pclose gives the child's wait status; a non-zero status fails the test, but whatever text was
  // read is still parsed.
  EXPECT_EQ(::pclose(p), 0) << text;
  std::istringstream lines(text);
  std::string line, version;
  const std::map<std::string, std::string> names = {
      {"TLSv1.0:", "TLS 1.0"}, {"TLSv1.1:", "TLS 1.1"}, {"TLSv1.2:", "TLS 1.2"}, {"TLSv1.3:", "TLS 1.3"}};
  // Only lines whose first word is "|" are read. A header word such as "TLSv1.2:" sets the current
  // version and creates its entry even if no suite follows; after that, each word starting with
  // "TLS_" is a suite of that version until the next header.
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string bar, word;
    words >> bar >> word;
    if (bar != "|") continue;
    if (auto it = names.find(word); it != names.end()) {
      version = it->second;
      out[version];
    } else if (!version.empty() && word.starts_with("TLS_")) {
      // nmap names the TLS 1.3 suites TLS_AKE_WITH_AES_128_GCM_SHA256 and so on.
      if (word.starts_with("TLS_AKE_WITH_")) word = "TLS_" + word.substr(13);
      // The rename above drops the 13 characters of "TLS_AKE_WITH_":
      // TLS_AKE_WITH_AES_128_GCM_SHA256 becomes TLS_AES_128_GCM_SHA256, the name Scan reports.
      out[version].push_back(word);
    }
  }
  return out;
}

// The check leaves out DHE suites (and nmap's anonymous, PSK and SRP ones
// cannot complete against a web server's certificate).
bool Probed(const std::string& suite) {
  // For example TLS_DHE_RSA_WITH_AES_128_CBC_SHA and TLS_ECDH_anon_WITH_AES_128_CBC_SHA give
  // false, and TLS_RSA_WITH_AES_128_CBC_SHA gives true.
  return !suite.starts_with("TLS_DHE_") && suite.find("_anon_") == std::string::npos &&
         suite.find("PSK") == std::string::npos && suite.find("SRP") == std::string::npos;
}

TEST(ScanPlantTest, EveryProfileMatchesNmap) {
  for (const char* name : kControllers) {
    SCOPED_TRACE(name);
    const std::string host = plant::Address(name);
    model::TLSReport r = Scan(base::Context().WithTimeout(60s), host + ":443", std::chrono::system_clock::now());
    auto seen = Nmap(host);
    EXPECT_EQ(r.Host, host);
    if (std::string(name) == "edited") {  // HTTP only
      EXPECT_EQ(r, (model::TLSReport{.Host = host, .Error = kNoHTTPS}));
      EXPECT_TRUE(seen.empty());
      continue;
    }
    EXPECT_EQ(r.Error, "");
    // With the pre-check passed, a version counts as accepted exactly when nmap printed a header
    // for it, and the negotiated suite must be one nmap listed under that version.
    ASSERT_EQ(r.Protocols.size(), 4u);
    for (const auto& p : r.Protocols) {
      EXPECT_EQ(p.Accepted, seen.count(p.Name) > 0) << p.Name;
      if (p.Accepted) {
        EXPECT_THAT(seen[p.Name], ::testing::Contains(p.Suite)) << p.Name;
      }
    }
    // The weak families are judged only against suites the check offers, so a CBC suite nmap saw
    // solely with DHE does not make the CBC expectation true.
    std::set<std::string> legacy;  // what nmap saw accepted with TLS 1.0-1.2
    for (const char* v : {"TLS 1.0", "TLS 1.1", "TLS 1.2"}) {
      for (const auto& s : seen[v]) {
        if (Probed(s)) legacy.insert(s);
      }
    }
    auto any = [&](auto member) {
      return std::any_of(legacy.begin(), legacy.end(), member);
    };
    // These use the same tests as scan.cc's families; TLS_RSA_WITH_3DES_EDE_CBC_SHA, for example,
    // makes all three flags true.
    const bool cbc = any([](const std::string& s) { return s.find("_CBC_") != std::string::npos; });
    const bool rsa = any([](const std::string& s) { return s.starts_with("TLS_RSA_"); });
    const bool des = any([](const std::string& s) { return s.find("3DES") != std::string::npos; });
    ASSERT_EQ(r.Weak.size(), 3u);
    EXPECT_EQ(r.Weak[0].Name, "CBC cipher suites");
    EXPECT_EQ(r.Weak[0].Accepted, cbc);
    EXPECT_EQ(r.Weak[1].Name, "RSA key exchange");
    EXPECT_EQ(r.Weak[1].Accepted, rsa);
    EXPECT_EQ(r.Weak[2].Name, "3DES");
    EXPECT_EQ(r.Weak[2].Accepted, des);
    // Each accepted family's suite must be spelled as nmap spells it, including a suite reported
    // by the GnuTLS fallback.
    for (const auto& w : r.Weak) {
      if (w.Accepted) {
        EXPECT_TRUE(legacy.count(w.Suite)) << w.Name << " " << w.Suite;
      }
    }
    // Every controller with HTTPS must give a certificate summary from its first accepted protocol
    // probe.
    ASSERT_TRUE(r.Certificate.has_value());
  }
}

// What the plant's profiles are known to give, beyond agreeing with nmap.
TEST(ScanPlantTest, ProfilesAndCertificates) {
  auto scan = [](const char* name) {
    return Scan(base::Context().WithTimeout(60s), plant::Address(name) + ":443", std::chrono::system_clock::now());
  };
  model::TLSReport standard = scan("standard");
  for (const auto& p : standard.Protocols) EXPECT_TRUE(p.Accepted) << p.Name;
  // Weak[2] is the "3DES" entry, in the order EveryProfileMatchesNmap checks.
  EXPECT_FALSE(standard.Weak[2].Accepted) << "OpenSSL lighttpd has no 3DES";
  ASSERT_TRUE(standard.Certificate);
  EXPECT_TRUE(standard.Certificate->Factory);

  model::TLSReport strong = scan("strong");
  // Exactly one version accepted, and it must be index 2, which is TLS 1.2 in Scan's order.
  EXPECT_THAT(strong.Protocols, ::testing::Contains(::testing::Field(&model::ProtocolResult::Accepted, true)).Times(1));
  EXPECT_TRUE(strong.Protocols[2].Accepted);
  EXPECT_THAT(strong.Protocols[2].Suite, ::testing::StartsWith("TLS_ECDHE_RSA_WITH_"));
  for (const auto& w : strong.Weak) EXPECT_FALSE(w.Accepted) << w.Name;

  // 3DES only through GnuTLS: an OpenSSL-only check would call it refused.
  model::TLSReport des = scan("des");
  // Only the GnuTLS fallback can make this true, since the OpenSSL pool holds no 3DES suite.
  EXPECT_TRUE(des.Weak[2].Accepted);
  EXPECT_THAT(des.Weak[2].Suite, HasSubstr("3DES"));
  EXPECT_EQ(des.Certificate->KeyType, "ECDSA");

  model::TLSReport expired = scan("expired");
  ASSERT_TRUE(expired.Certificate);
  // DaysLeft counts from the `now` passed to Scan, so a past expiry gives a negative number.
  EXPECT_LT(expired.Certificate->DaysLeft, 0);
}

TEST(WaitWebPlantTest, PagesOfTheWebServer) {
  // A 200 ms interval lets each wait retry several times within the limits passed below.
  const WaitOptions fast{.interval = 200ms};
  const base::Context ctx = base::Context().WithTimeout(60s);
  for (const char* name : {"standard", "strong", "expired"}) {
    SCOPED_TRACE(name);
    base::Error err = WaitWeb(ctx, "https://" + plant::Address(name), 10s, fast);
    EXPECT_FALSE(err) << err.message();
  }

  // With no HTTPS answer on "edited", the error names the GET of /wbm/ on that host.
  base::Error none = WaitWeb(ctx, "https://" + plant::Address("edited"), 500ms, fast);
  ASSERT_TRUE(none);
  EXPECT_THAT(none.message(), HasSubstr("GET https://" + plant::Address("edited") + "/wbm/: "));

  // The fault is cleared before the assertions on the result, because a failing ASSERT would
  // return early and leave the standard controller answering 503 for later tests.
  ASSERT_EQ(plant::Fault("standard", "page /KELVA/MainMenu.php 503").code, 0);
  base::Error failing = WaitWeb(ctx, "https://" + plant::Address("standard"), 600ms, fast);
  ASSERT_EQ(plant::Fault("standard", "page /KELVA/MainMenu.php clear").code, 0);
  ASSERT_TRUE(failing);
  EXPECT_EQ(failing.message(), "/KELVA/MainMenu.php answered 503");
}

}  // namespace
}  // namespace kelva::tlsconf
