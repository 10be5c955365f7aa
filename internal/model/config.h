// The records of a controller's diagnosis: its web server, TLS and SSH
// settings as read over SSH (ConfigStatus, SSHStatus), what its HTTPS port
// accepts as seen from this PC (TLSReport, ProtocolResult), and the
// certificate either of them saw (CertSummary).
//
// Each has to_json and from_json. The front end sends these records back to
// the findings, the actions and the diagnostics report, so from_json is
// lenient: a missing key or a value of the wrong type leaves the field at
// its default and never throws.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/model/model.h"

namespace kelva::model {

// A certificate reduced to what the findings and the screens need.
struct CertSummary {
  std::string Subject;             // common name, else the whole name
  std::string Issuer;              // common name, else the whole name
  std::vector<std::string> Names;  // DNS names, then IP addresses
  std::string KeyType;             // "RSA", "ECDSA", "Ed25519" or "unknown"
  int KeyBits = 0;
  std::string Signature;  // "SHA256-RSA", "ECDSA-SHA256", ...
  std::string NotBefore;  // UTC date, 2021-06-30
  std::string NotAfter;
  int DaysLeft = 0;  // whole days to the end of validity, rounded down
  bool SelfSigned = false;
  bool Factory = false;  // the controller maker's factory certificate
  std::string SHA256;    // fingerprint, 64 lower-case hex characters
  bool operator==(const CertSummary&) const = default;
};

// The SSH service settings. The three words are "enabled", "disabled" or
// empty (not known).
struct SSHStatus {
  std::string State;
  std::string RootAccess;
  std::string PasswordLogin;
  bool EmptyPassword = false;  // the read signed in without a password
  bool operator==(const SSHStatus&) const = default;
};

// A controller's web server, TLS and SSH settings.
struct ConfigStatus {
  std::string Host;
  std::string Error;  // why the settings could not be read
  std::string Detail;
  std::string Model;  // order number
  std::string Firmware;
  std::string Hostname;
  std::string OpenSSL;  // "1.1.1k"
  bool TLS13Capable = false;
  std::string Lighttpd;    // "1.4.59"
  std::string WebMode;     // "http", "https", "http+https", "off" or "unknown"
  std::string TLSProfile;  // "standard", "strong" or "unknown"
  std::string Layout;      // "unmodified", "modified" or "unknown"
  std::vector<std::string> Changed;  // known files that differ, sorted
  std::optional<CertSummary> Certificate;
  SSHStatus SSH;
  bool operator==(const ConfigStatus&) const = default;
};

// One handshake of the TLS check: a protocol version or a weak suite family.
struct ProtocolResult {
  std::string Name;  // "TLS 1.2", "CBC cipher suites", ...
  bool Accepted = false;
  std::string Suite;  // IANA name of the negotiated suite when accepted
  bool operator==(const ProtocolResult&) const = default;
};

// What the controller's HTTPS port accepts. Protocols and Weak are sent as
// null when nothing was tested.
struct TLSReport {
  std::string Host;
  std::string Error;
  std::vector<ProtocolResult> Protocols;
  std::vector<ProtocolResult> Weak;
  std::optional<CertSummary> Certificate;
  bool operator==(const TLSReport&) const = default;
};

void to_json(Json& j, const CertSummary& c);
void from_json(const Json& j, CertSummary& c);
void to_json(Json& j, const SSHStatus& s);
void from_json(const Json& j, SSHStatus& s);
void to_json(Json& j, const ConfigStatus& s);
void from_json(const Json& j, ConfigStatus& s);
void to_json(Json& j, const ProtocolResult& p);
void from_json(const Json& j, ProtocolResult& p);
void to_json(Json& j, const TLSReport& r);
void from_json(const Json& j, TLSReport& r);

}  // namespace kelva::model
