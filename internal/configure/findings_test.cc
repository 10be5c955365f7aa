/*
 * Tests Findings, Actions and profileReason against one baseline. Settings() is a Standard
 * controller with an RSA certificate that no certificate rule flags, HTTPS only and SSH enabled.
 * Report(...) chooses which old protocols and weak suites the TLS check saw, and TLS 1.2 is always
 * accepted. Each test copies the baseline, changes a few fields and checks finding IDs in order,
 * texts, and how Fix and FixBlocked tie each finding to the offered profile switch. Table-driven
 * cases use SCOPED_TRACE so a failing case names itself.
 */
#include "internal/configure/findings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kelva::configure {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// RSA 2048 with SHA-256, 400 days left, neither self-signed nor factory: no certificate finding
// comes from it, which CleanControllerHasNone relies on.
model::CertSummary GoodCert() {
  return {.Subject = "plc", .Issuer = "Plant CA", .KeyType = "RSA", .KeyBits = 2048, .Signature = "SHA256-RSA",
          .NotBefore = "2025-01-01", .NotAfter = "2027-01-01", .DaysLeft = 400};
}

// Although it is also 1024-bit, SHA-1 and self-signed, the tests expect only cert-factory from it
// (plus cert-expired once DaysLeft is negative), so the factory finding stands in for those
// others.
model::CertSummary FactoryCert() {
  return {.Subject = "PFC200", .Issuer = "PFC200", .KeyType = "RSA", .KeyBits = 1024, .Signature = "SHA1-RSA",
          .NotBefore = "2024-01-01", .NotAfter = "2043-12-27", .DaysLeft = 6000, .SelfSigned = true,
          .Factory = true};
}

// A Standard controller that a switch to Strong would suit.
model::ConfigStatus Settings() {
  // TLS13Capable with OpenSSL set makes the TLS 1.3 finding depend only on the report; "standard",
  // "unmodified" and an RSA certificate leave profileReason with no reason for "strong".
  return {.Host = "10.0.0.5", .OpenSSL = "1.1.1k", .TLS13Capable = true, .WebMode = "https",
          .TLSProfile = "standard", .Layout = "unmodified", .Certificate = GoodCert(),
          .SSH = {.State = "enabled"}};
}

// Each protocol row is name, accepted, detail; Report(false, false, true) is the clean report that
// no TLS rule flags.
model::TLSReport Report(bool tls10, bool tls11, bool tls13, bool cbc = false, bool rsa = false, bool des = false) {
  return {.Host = "10.0.0.5",
          .Protocols = {{"TLS 1.0", tls10, ""}, {"TLS 1.1", tls11, ""}, {"TLS 1.2", true, "x"}, {"TLS 1.3", tls13, ""}},
          .Weak = {{"CBC cipher suites", cbc, ""}, {"RSA key exchange", rsa, ""}, {"3DES", des, ""}}};
}

// Keeping the returned order lets ElementsAre check table order and the severity sort together.
std::vector<std::string> Ids(const std::vector<model::Finding>& fs) {
  std::vector<std::string> ids;
  for (const auto& f : fs) ids.push_back(f.ID);
  return ids;
}

// The pointer points into `fs` and is only valid while that vector lives.
const model::Finding* ById(const std::vector<model::Finding>& fs, const std::string& id) {
  for (const auto& f : fs) {
    if (f.ID == id) return &f;
  }
  return nullptr;
}

// Also shows that an available tls-strong action alone creates no finding.
TEST(FindingsTest, CleanControllerHasNone) {
  EXPECT_THAT(Findings(Settings(), Report(false, false, true)), IsEmpty());
}

// Sets many faults at once; the expected list is table order kept within each severity, which only
// a stable sort gives.
TEST(FindingsTest, TableOrderThenSeverity) {
  model::ConfigStatus s = Settings();
  s.WebMode = "http+https";
  s.SSH.EmptyPassword = true;
  s.Layout = "modified";
  // These names reappear in layout-modified's advice, joined with ", ".
  s.Changed = {"lighttpd.conf", "tls-strong.conf"};
  s.Certificate = FactoryCert();
  // The expired title is built from NotAfter, not from DaysLeft.
  s.Certificate->DaysLeft = -3;
  // TLS 1.0 and 1.1 accepted, TLS 1.3 refused while capable (tls13-off), and CBC, RSA key exchange
  // and 3DES all seen.
  std::vector<model::Finding> fs = Findings(s, Report(true, true, false, true, true, true));
  EXPECT_THAT(Ids(fs), ElementsAre("tls-old", "tls-rsa-kex", "tls-3des", "cert-factory", "cert-expired",
                                   "ssh-empty-password", "tls13-off", "http-enabled", "tls-cbc",
                                   "layout-modified"));
  for (const auto& f : fs) EXPECT_EQ(f.Category, "security") << f.ID;
  EXPECT_EQ(ById(fs, "tls-old")->Title, "TLS 1.0 and TLS 1.1 accepted");
  EXPECT_EQ(ById(fs, "layout-modified")->Advice,
            "Changed: lighttpd.conf, tls-strong.conf. The KELVA Updater will not change web server settings on "
            "this controller.");
  EXPECT_EQ(ById(fs, "cert-expired")->Title, "Certificate expired on 2043-12-27");
  // The switch is blocked by the modified files: the TLS findings say why.
  for (const char* id : {"tls-old", "tls-rsa-kex", "tls-3des"}) {
    EXPECT_EQ(ById(fs, id)->Fix, "") << id;
    EXPECT_EQ(ById(fs, id)->FixBlocked,
              "The web server files are not the WAGO originals the updater knows for this firmware.")
        << id;
  }
  // tls-cbc has neither Fix nor FixBlocked, so it is not tied to the profile switch.
  EXPECT_EQ(ById(fs, "tls-cbc")->FixBlocked, "");  // no action cures it
}

// The Fix link depends on the profile: Standard with original files gets tls-strong, modified
// files turn it into FixBlocked, an unrecognised profile gets neither, and Strong gets a different
// advice.
TEST(FindingsTest, OldProtocolsAndTheirFix) {
  std::vector<model::Finding> fs = Findings(Settings(), Report(false, true, true));
  ASSERT_THAT(Ids(fs), ElementsAre("tls-old"));
  // With one old version accepted, the title names just that one; with both, they are joined with
  // " and ".
  EXPECT_EQ(fs[0].Title, "TLS 1.1 accepted");
  EXPECT_EQ(fs[0].Severity, "high");
  EXPECT_EQ(fs[0].Fix, "tls-strong");
  EXPECT_EQ(fs[0].FixBlocked, "");
  EXPECT_THAT(fs[0].Advice, ::testing::StartsWith("In WBM, open Security \xe2\x86\x92 TLS and select Strong."));

  model::ConfigStatus modified = Settings();
  modified.Layout = "modified";
  modified.Changed = {"lighttpd.conf"};
  fs = Findings(modified, Report(false, true, true));
  ASSERT_THAT(Ids(fs), ElementsAre("tls-old", "layout-modified"));
  EXPECT_EQ(fs[0].FixBlocked, "The web server files are not the WAGO originals the updater knows for this firmware.");
  EXPECT_EQ(fs[1].Severity, "info");

  model::ConfigStatus unknown = Settings();
  unknown.TLSProfile = "unknown";
  fs = Findings(unknown, Report(false, true, true));
  ASSERT_THAT(Ids(fs), ElementsAre("tls-old"));
  // No action is offered for an unrecognised profile, so there is nothing to attach and no reason
  // to give.
  EXPECT_EQ(fs[0].Fix, "");
  EXPECT_EQ(fs[0].FixBlocked, "");

  model::ConfigStatus strong = Settings();
  strong.TLSProfile = "strong";
  fs = Findings(strong, Report(true, false, true));
  ASSERT_THAT(Ids(fs), ElementsAre("tls-old"));
  EXPECT_EQ(fs[0].Advice, "The TLS profile is already Strong, yet these versions still answer. Contact KELVA.");
  // A finding names only a job that cures it, even when another job is available.
  EXPECT_EQ(fs[0].Fix, "");  // "tls-standard" does not cure it
}

// For each case at most one TLS 1.3 finding appears: firmware without capability, off when
// capable, missing when OpenSSL is empty, none once the report accepts TLS 1.3.
TEST(FindingsTest, AtMostOneTLS13Finding) {
  struct Case {
    const char* openssl;
    bool capable;
    bool tls13;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {"1.1.0l", false, false, {"tls13-firmware"}},
      {"1.1.1k", true, false, {"tls13-off"}},
      {"", false, false, {"tls13-missing"}},
      {"1.1.1k", true, true, {}},
      {"1.1.0l", false, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.openssl);
    model::ConfigStatus s = Settings();
    s.OpenSSL = c.openssl;
    s.TLS13Capable = c.capable;
    // Only TLS 1.3 varies in the report, so any finding comes from the TLS 1.3 rule.
    std::vector<model::Finding> fs = Findings(s, Report(false, false, c.tls13));
    EXPECT_EQ(Ids(fs), c.ids);
    // The advice quotes the OpenSSL version from the settings.
    if (!fs.empty() && fs[0].ID == "tls13-firmware") {
      EXPECT_EQ(fs[0].Advice,
                "OpenSSL 1.1.0l on this firmware has no TLS 1.3. KELVA validates firmware releases before they are "
                "installed; please do not upgrade the firmware yourself.");
    }
  }
}

TEST(FindingsTest, ReportWithErrorKeepsCertificateFindings) {
  model::ConfigStatus s = Settings();
  s.Certificate = FactoryCert();
  model::TLSReport r{.Host = "10.0.0.5", .Error = "No HTTPS answer on port 443."};
  // The report error suppresses the TLS findings, but certificate findings from the settings
  // remain.
  EXPECT_THAT(Ids(Findings(s, r)), ElementsAre("cert-factory"));
  // Results without an error but with no protocol results make no TLS findings either.
  EXPECT_THAT(Ids(Findings(s, model::TLSReport{.Weak = {{"3DES", true, ""}}})), ElementsAre("cert-factory"));
}

// RSA keys are judged by bits, ECDSA keys are not; SHA-1 and MD5 signatures are flagged; 0 to 30
// days left is expiring, 31 is not.
TEST(FindingsTest, Certificates) {
  struct Case {
    const char* name;
    std::function<void(model::CertSummary&)> change;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {"factory cert that expired", [](model::CertSummary& c) { c = FactoryCert(); c.DaysLeft = -1; },
       {"cert-factory", "cert-expired"}},
      {"weak key and SHA-1, not factory",
       [](model::CertSummary& c) {
         c.KeyBits = 1024;
         c.Signature = "SHA1-RSA";
       },
       {"cert-key", "cert-signature"}},
      {"MD5", [](model::CertSummary& c) { c.Signature = "MD5-RSA"; }, {"cert-signature"}},
      {"ECDSA keys are not judged by bits", [](model::CertSummary& c) {
         c.KeyType = "ECDSA";
         c.KeyBits = 256;
       }, {}},
      {"self-signed", [](model::CertSummary& c) { c.SelfSigned = true; }, {"cert-self-signed"}},
      {"30 days left", [](model::CertSummary& c) { c.DaysLeft = 30; }, {"cert-expiring"}},
      {"0 days left", [](model::CertSummary& c) { c.DaysLeft = 0; }, {"cert-expiring"}},
      {"31 days left", [](model::CertSummary& c) { c.DaysLeft = 31; }, {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    model::ConfigStatus s = Settings();
    // Settings() always sets a certificate, so the optional holds a value here.
    k.change(*s.Certificate);
    EXPECT_EQ(Ids(Findings(s, Report(false, false, true))), k.ids);
  }
  model::ConfigStatus s = Settings();
  s.Certificate->KeyBits = 1024;
  // The title reads "Certificate key is <KeyType> <KeyBits>".
  EXPECT_EQ(Findings(s, Report(false, false, true))[0].Title, "Certificate key is RSA 1024");

  // Without the settings' certificate the report's counts.
  s.Certificate.reset();
  model::TLSReport r = Report(false, false, true);
  r.Certificate = FactoryCert();
  EXPECT_THAT(Ids(Findings(s, r)), ElementsAre("cert-factory"));
}

TEST(FindingsTest, WebModeAndEmptyPassword) {
  model::ConfigStatus s = Settings();
  s.WebMode = "http";
  // "http" alone gives https-off; "off" gives no web server finding at all.
  EXPECT_THAT(Ids(Findings(s, Report(false, false, true))), ElementsAre("https-off"));
  s.WebMode = "off";
  s.SSH.EmptyPassword = true;
  // The empty-password finding appears even though SSH.State stays "enabled".
  EXPECT_THAT(Ids(Findings(s, Report(false, false, true))), ElementsAre("ssh-empty-password"));
}

// The switch is offered from "strong" even when the report refuses TLS 1.3. Actions are compared
// whole, so an available one must carry an empty Reason.
TEST(ActionsTest, OneSwitchForAKnownProfile) {
  std::vector<model::Action> a = Actions(Settings(), Report(false, false, true));
  EXPECT_THAT(a, ElementsAre(model::Action{.ID = "tls-strong", .Label = "Switch to Strong", .Available = true}));
  model::ConfigStatus strong = Settings();
  strong.TLSProfile = "strong";
  EXPECT_THAT(Actions(strong, Report(false, false, false)),
              ElementsAre(model::Action{.ID = "tls-standard", .Label = "Switch back to Standard", .Available = true}));
  model::ConfigStatus unknown = Settings();
  unknown.TLSProfile = "unknown";
  EXPECT_THAT(Actions(unknown, Report(false, false, true)), IsEmpty());
}

// Each case starts from a state with no reason for "strong" and breaks one thing; the first case
// also modifies the layout, yet the settings error wins, showing first-match order.
TEST(ActionsTest, ProfileReasonsFirstMatchWins) {
  struct Case {
    const char* name;
    std::function<void(model::ConfigStatus&, model::TLSReport&)> change;
    std::string target;
    std::string reason;
  };
  const Case cases[] = {
      {"settings error", [](auto& s, auto&) { s.Error = "No response"; s.Layout = "modified"; }, "strong",
       "The controller's settings could not be read over SSH."},
      {"layout unknown", [](auto& s, auto&) { s.Layout = "unknown"; }, "strong",
       "The web server files are not the WAGO originals the updater knows for this firmware."},
      {"already there", [](auto& s, auto&) { s.TLSProfile = "strong"; }, "strong",
       "The controller already uses this profile."},
      {"profile not recognised", [](auto& s, auto&) { s.TLSProfile = "unknown"; }, "standard",
       "The current TLS profile is not recognised."},
      {"no HTTPS from this PC",
       [](auto&, auto& r) { r = model::TLSReport{.Error = "No HTTPS answer on port 443."}; }, "strong",
       "This PC cannot reach port 443, so the result could not be checked."},
      {"no protocol results", [](auto&, auto& r) { r.Protocols.clear(); }, "strong",
       "This PC cannot reach port 443, so the result could not be checked."},
      {"no certificate", [](auto& s, auto&) { s.Certificate.reset(); }, "strong", "The certificate could not be read."},
      {"ECDSA certificate", [](auto& s, auto&) { s.Certificate->KeyType = "ECDSA"; }, "strong",
       "Strong works only with an RSA certificate; this one uses ECDSA."},
      {"back to Standard needs no certificate",
       [](auto& s, auto&) {
         s.TLSProfile = "strong";
         s.Certificate.reset();
       },
       "standard", ""},
      {"the report's certificate does not count", [](auto& s, auto& r) {
         // Unlike Findings, profileReason looks only at the settings' certificate, so a
         // certificate only in the report still blocks Strong.
         r.Certificate = s.Certificate;
         s.Certificate.reset();
       }, "strong", "The certificate could not be read."},
      {"possible", [](auto&, auto&) {}, "strong", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model::ConfigStatus s = Settings();
    // Old protocols are accepted here, which shows they never block a switch.
    model::TLSReport r = Report(true, true, true);
    c.change(s, r);
    EXPECT_EQ(profileReason(s, r, c.target), c.reason);
  }
  // Actions carries the same reason, unavailable.
  model::ConfigStatus s = Settings();
  // ECDSA blocks Strong, but Actions still lists the action, unavailable, with the reason.
  s.Certificate->KeyType = "ECDSA";
  std::vector<model::Action> a = Actions(s, Report(true, true, true));
  ASSERT_EQ(a.size(), 1u);
  EXPECT_FALSE(a[0].Available);
  EXPECT_EQ(a[0].Reason, "Strong works only with an RSA certificate; this one uses ECDSA.");
}

}  // namespace
}  // namespace kelva::configure
