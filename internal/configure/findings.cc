/*
 * Turns the SSH-read settings and the port-443 probe report into security findings and at most one
 * profile action. Findings collects TLS, certificate and other findings, in that order. It then
 * stable-sorts them by severity rank and links each one to an action through FixFor. An available
 * action fills Fix; a blocked one copies its reason into FixBlocked. Actions offers a switch
 * between the standard and strong profiles, and profileReason decides whether that switch is
 * blocked.
 */
#include "internal/configure/findings.h"

#include <algorithm>

namespace kelva::configure {
namespace {

// Advice shared by the RSA key exchange and 3DES findings.
constexpr char kWBMStrong[] = "In WBM, open Security \xe2\x86\x92 TLS and select Strong.";

// Every finding built here has category "security".
model::Finding Make(const char* id, const char* severity, std::string title, std::string advice) {
  return model::Finding{.ID = id, .Category = "security", .Severity = severity, .Title = std::move(title),
                        .Advice = std::move(advice)};
}

// Returns the first entry with this name, or nullptr when none matches.
const model::ProtocolResult* Find(const std::vector<model::ProtocolResult>& list, const std::string& name) {
  for (const auto& p : list) {
    if (p.Name == name) return &p;
  }
  return nullptr;
}

// A protocol missing from the list counts as not accepted.
bool Accepted(const std::vector<model::ProtocolResult>& list, const std::string& name) {
  const model::ProtocolResult* p = Find(list, name);
  return p != nullptr && p->Accepted;
}

// The separator goes only between items, so {"TLS 1.0", "TLS 1.1"} with " and " gives "TLS 1.0 and
// TLS 1.1".
std::string Join(const std::vector<std::string>& v, const std::string& sep) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : sep) + s;
  return out;
}

void TLSFindings(const model::ConfigStatus& s, const model::TLSReport& r, std::vector<model::Finding>& out) {
  // Without a usable probe there are no TLS findings; certificate and other findings still follow.
  if (!r.Error.empty() || r.Protocols.empty()) return;
  std::vector<std::string> old;
  for (const char* v : {"TLS 1.0", "TLS 1.1"}) {
    if (Accepted(r.Protocols, v)) old.push_back(v);
  }
  // Both old versions share one finding. The advice depends on whether the profile is already
  // strong.
  if (!old.empty()) {
    out.push_back(Make("tls-old", "high", Join(old, " and ") + " accepted",
                       s.TLSProfile == "strong"
                           ? "The TLS profile is already Strong, yet these versions still answer. Contact KELVA."
                           : "In WBM, open Security \xe2\x86\x92 TLS and select Strong. The web server restarts "
                             "for a few seconds; plant control keeps running."));
  }
  // When TLS 1.3 is not accepted, each combination gives exactly one finding. Known OpenSSL
  // without support gives "firmware". Any capable setting, including an empty OpenSSL string,
  // gives "off". Empty OpenSSL and not capable gives "missing".
  if (!Accepted(r.Protocols, "TLS 1.3")) {
    if (!s.OpenSSL.empty() && !s.TLS13Capable) {
      out.push_back(Make("tls13-firmware", "info", "TLS 1.3 needs newer controller firmware",
                         "OpenSSL " + s.OpenSSL +
                             " on this firmware has no TLS 1.3. KELVA validates firmware releases before they "
                             "are installed; please do not upgrade the firmware yourself."));
    } else if (s.TLS13Capable) {
      out.push_back(Make("tls13-off", "medium", "TLS 1.3 is not offered",
                         "The firmware supports TLS 1.3 but the web server does not offer it. Contact KELVA."));
    } else if (s.OpenSSL.empty()) {
      out.push_back(Make("tls13-missing", "info", "TLS 1.3 is not offered",
                         "Refresh with SSH access to see whether the firmware supports it."));
    }
  }
  // Weak entries that are not accepted, or that carry any other name, add nothing.
  for (const model::ProtocolResult& w : r.Weak) {
    if (!w.Accepted) continue;
    if (w.Name == "CBC cipher suites") {
      out.push_back(Make("tls-cbc", "low", "CBC cipher suites accepted",
                         "Most security policies accept these with TLS 1.2. If yours requires AES-GCM only, "
                         "contact KELVA."));
    } else if (w.Name == "RSA key exchange") {
      out.push_back(Make("tls-rsa-kex", "high", "Cipher suites without forward secrecy accepted", kWBMStrong));
    } else if (w.Name == "3DES") {
      out.push_back(Make("tls-3des", "high", "3DES cipher suites accepted", kWBMStrong));
    }
  }
}

void CertificateFindings(const model::ConfigStatus& s, const model::TLSReport& r,
                         std::vector<model::Finding>& out) {
  // The certificate read over SSH is preferred; the probe's certificate is used only when it is
  // absent.
  const std::optional<model::CertSummary>& cert = s.Certificate ? s.Certificate : r.Certificate;
  if (!cert) return;
  const model::CertSummary& c = *cert;
  // A factory certificate replaces the key, signature and self-signed findings, but expiry below
  // is still checked.
  if (c.Factory) {
    out.push_back(Make("cert-factory", "high", "WAGO factory certificate",
                       "Every PFC200 ships this certificate with the same private key, a 1024-bit RSA key and a "
                       "SHA-1 signature. WBM cannot replace it on this firmware (its Certificate uploads page is "
                       "for VPN certificates)."));
  } else {
    // Only RSA key size is judged; a 1024-bit key gives "Certificate key is RSA 1024".
    if (c.KeyType == "RSA" && c.KeyBits < 2048) {
      out.push_back(Make("cert-key", "high", "Certificate key is RSA " + std::to_string(c.KeyBits),
                         "Use a certificate with an RSA key of at least 2048 bits."));
    }
    // A substring match, so any signature name containing SHA1 or MD5 counts.
    if (c.Signature.find("SHA1") != std::string::npos || c.Signature.find("MD5") != std::string::npos) {
      out.push_back(Make("cert-signature", "medium", "Certificate signed with " + c.Signature,
                         "Use a certificate signed with SHA-256 or stronger."));
    }
    if (c.SelfSigned) {
      out.push_back(Make("cert-self-signed", "info", "Self-signed certificate",
                         "Browsers warn until your IT department distributes this certificate to the PCs that "
                         "open KELVA."));
    }
  }
  // DaysLeft -1 gives expired, 0 to 30 gives expiring, and 31 gives nothing.
  if (c.DaysLeft < 0) {
    out.push_back(Make("cert-expired", "high", "Certificate expired on " + c.NotAfter, "Replace the certificate."));
  } else if (c.DaysLeft <= 30) {
    out.push_back(Make("cert-expiring", "medium", "Certificate expires on " + c.NotAfter,
                       "Replace the certificate before it expires."));
  }
}

void OtherFindings(const model::ConfigStatus& s, std::vector<model::Finding>& out) {
  // Any other WebMode, including "unknown", adds no finding.
  if (s.WebMode == "http") {
    out.push_back(Make("https-off", "high", "HTTPS is switched off",
                       "Enable HTTPS in WBM under Configuration \xe2\x86\x92 Ports and Services."));
  } else if (s.WebMode == "http+https") {
    out.push_back(Make("http-enabled", "medium", "Unencrypted HTTP is also served",
                       "If nothing in your plant opens the controller with http://, disable HTTP in WBM under "
                       "Configuration \xe2\x86\x92 Ports and Services."));
  }
  if (s.SSH.EmptyPassword) {
    out.push_back(Make("ssh-empty-password", "high", "Root can log in over SSH without a password",
                       "In WBM, disable SSH under Configuration \xe2\x86\x92 Ports and Services except while you "
                       "run the Updater, or allow port 22 only from this PC under Security \xe2\x86\x92 "
                       "Firewall. A root password set over SSH with passwd also works: this Updater asks for it "
                       "when it connects."));
  }
  // Only "modified" reports; "unknown" says nothing here.
  if (s.Layout == "modified") {
    out.push_back(Make("layout-modified", "info", "Web server files differ from the WAGO originals",
                       "Changed: " + Join(s.Changed, ", ") +
                           ". The KELVA Updater will not change web server settings on this controller."));
  }
}

}  // namespace

// The checks run in order and the first that applies wins; an empty result means the switch is
// allowed. For example, Status's fallback record has Layout "unknown" but also a non-empty Error,
// so the SSH message is returned.
std::string profileReason(const model::ConfigStatus& settings, const model::TLSReport& report,
                          const std::string& target) {
  if (!settings.Error.empty()) return "The controller's settings could not be read over SSH.";
  if (settings.Layout != "unmodified") {
    return "The web server files are not the WAGO originals the updater knows for this firmware.";
  }
  if (settings.TLSProfile == target) return "The controller already uses this profile.";
  if (settings.TLSProfile != "standard" && settings.TLSProfile != "strong") {
    return "The current TLS profile is not recognised.";
  }
  // The result of a switch can only be checked when the probe answered.
  if (!report.Error.empty() || report.Protocols.empty()) {
    return "This PC cannot reach port 443, so the result could not be checked.";
  }
  // Only the certificate read over SSH is checked here, not the probe's.
  if (target == "strong") {
    if (!settings.Certificate) return "The certificate could not be read.";
    if (settings.Certificate->KeyType != "RSA") {
      return "Strong works only with an RSA certificate; this one uses " + settings.Certificate->KeyType + ".";
    }
  }
  return "";
}

// Returns at most one action. An unrecognised profile gives an empty list.
std::vector<model::Action> Actions(const model::ConfigStatus& settings, const model::TLSReport& report) {
  model::Action a;
  if (settings.TLSProfile == "standard") {
    a = {.ID = "tls-strong", .Label = "Switch to Strong", .Reason = profileReason(settings, report, "strong")};
  } else if (settings.TLSProfile == "strong") {
    a = {.ID = "tls-standard", .Label = "Switch back to Standard",
         .Reason = profileReason(settings, report, "standard")};
  } else {
    return {};
  }
  // An action is available exactly when profileReason found nothing against it.
  a.Available = a.Reason.empty();
  return {a};
}

std::vector<model::Finding> Findings(const model::ConfigStatus& settings, const model::TLSReport& report) {
  std::vector<model::Finding> out;
  TLSFindings(settings, report, out);
  CertificateFindings(settings, report, out);
  OtherFindings(settings, out);
  // Stable, so findings of equal severity keep the order in which they were added.
  std::stable_sort(out.begin(), out.end(), [](const model::Finding& a, const model::Finding& b) {
    return model::SeverityRank(a.Severity) < model::SeverityRank(b.Severity);
  });
  const std::vector<model::Action> actions = Actions(settings, report);
  for (model::Finding& f : out) {
    // An empty view means the finding has no action.
    std::string_view fix = model::FixFor(f.ID);
    if (fix.empty()) continue;
    // If the named action is not offered, for example when the profile is unknown, the finding
    // gets neither Fix nor FixBlocked.
    for (const model::Action& a : actions) {
      if (a.ID != fix) continue;
      if (a.Available) {
        f.Fix = a.ID;
      } else {
        f.FixBlocked = a.Reason;
      }
    }
  }
  return out;
}

}  // namespace kelva::configure
