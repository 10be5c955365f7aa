/*
 * Converts the diagnosis records to and from JSON. Writers put keys in a fixed order and leave out
 * empty optional strings, an empty names list and an absent certificate. Readers first reset the
 * record to its defaults, then fill each field through the type-checking helpers here. A key the
 * writer omits reads back as the same default, so a round trip gives an equal record.
 */
#include "internal/model/config.h"

#include <limits>

namespace kelva::model {
namespace {

void PutIfSet(Json& j, const char* key, const std::string& v) {
  // An empty string is left out entirely; Str reads the missing key back as "".
  if (!v.empty()) j[key] = v;
}

// The readers below never throw: the records come back from the front end,
// and a value of the wrong type reads as the field's default.
std::string Str(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool Bool(const Json& j, const char* key) {
  auto it = j.find(key);
  // Only a JSON true gives true; 1 or "yes" read as false.
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

int Int(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return 0;
  constexpr int64_t lo = std::numeric_limits<int>::min(), hi = std::numeric_limits<int>::max();
  // Unsigned values are taken first, so one above INT64_MAX is read as uint64_t and clamped.
  // Example: 3000000000 gives INT_MAX.
  if (it->is_number_unsigned()) {
    uint64_t v = it->get<uint64_t>();
    return v > uint64_t(hi) ? int(hi) : int(v);
  }
  // Signed values clamp at both ends, so -99999999999 gives INT_MIN. Floats such as 1.5 fall
  // through to 0.
  if (it->is_number_integer()) {
    int64_t v = it->get<int64_t>();
    return v < lo ? int(lo) : v > hi ? int(hi) : int(v);
  }
  return 0;
}

std::vector<std::string> Strings(const Json& j, const char* key) {
  std::vector<std::string> out;
  auto it = j.find(key);
  if (it == j.end() || !it->is_array()) return out;
  for (const Json& v : *it) {
    // Elements of other types are dropped, so ["a",3,null] reads as {"a"}.
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

const Json* Object(const Json& j, const char* key) {
  auto it = j.find(key);
  // The pointer refers into j and stays valid only as long as j does.
  return it != j.end() && it->is_object() ? &*it : nullptr;
}

std::optional<CertSummary> Cert(const Json& j) {
  const Json* c = Object(j, "certificate");
  // A null or non-object certificate reads as no certificate.
  if (c == nullptr) return std::nullopt;
  return c->get<CertSummary>();
}

std::vector<ProtocolResult> Results(const Json& j, const char* key) {
  std::vector<ProtocolResult> out;
  auto it = j.find(key);
  if (it == j.end() || !it->is_array()) return out;
  for (const Json& v : *it) {
    // Non-object elements are skipped; each object goes through the lenient ProtocolResult reader.
    if (v.is_object()) out.push_back(v.get<ProtocolResult>());
  }
  return out;
}

// Empty lists travel as null.
Json ListOrNull(const std::vector<ProtocolResult>& v) {
  if (v.empty()) return Json(nullptr);
  // Results reads null, like any non-array, back as an empty list.
  return Json(v);
}

}  // namespace

void to_json(Json& j, const CertSummary& c) {
  j = Json::object();
  j["subject"] = c.Subject;
  j["issuer"] = c.Issuer;
  // An empty list is omitted; Strings reads the missing key back as empty.
  if (!c.Names.empty()) j["names"] = c.Names;
  j["keyType"] = c.KeyType;
  j["keyBits"] = c.KeyBits;
  j["signature"] = c.Signature;
  j["notBefore"] = c.NotBefore;
  j["notAfter"] = c.NotAfter;
  j["daysLeft"] = c.DaysLeft;
  j["selfSigned"] = c.SelfSigned;
  j["factory"] = c.Factory;
  j["sha256"] = c.SHA256;
}

void from_json(const Json& j, CertSummary& c) {
  // Resetting first means no field of the previous value survives a read.
  c = CertSummary{};
  if (!j.is_object()) return;
  c.Subject = Str(j, "subject");
  c.Issuer = Str(j, "issuer");
  c.Names = Strings(j, "names");
  c.KeyType = Str(j, "keyType");
  c.KeyBits = Int(j, "keyBits");
  c.Signature = Str(j, "signature");
  c.NotBefore = Str(j, "notBefore");
  c.NotAfter = Str(j, "notAfter");
  c.DaysLeft = Int(j, "daysLeft");
  c.SelfSigned = Bool(j, "selfSigned");
  c.Factory = Bool(j, "factory");
  c.SHA256 = Str(j, "sha256");
}

void to_json(Json& j, const SSHStatus& s) {
  j = Json::object();
  PutIfSet(j, "state", s.State);
  PutIfSet(j, "rootAccess", s.RootAccess);
  PutIfSet(j, "passwordLogin", s.PasswordLogin);
  // emptyPassword is always written; the three words appear only when known.
  j["emptyPassword"] = s.EmptyPassword;
}

void from_json(const Json& j, SSHStatus& s) {
  s = SSHStatus{};
  if (!j.is_object()) return;
  s.State = Str(j, "state");
  s.RootAccess = Str(j, "rootAccess");
  s.PasswordLogin = Str(j, "passwordLogin");
  s.EmptyPassword = Bool(j, "emptyPassword");
}

void to_json(Json& j, const ConfigStatus& s) {
  j = Json::object();
  j["host"] = s.Host;
  PutIfSet(j, "error", s.Error);
  PutIfSet(j, "detail", s.Detail);
  PutIfSet(j, "model", s.Model);
  PutIfSet(j, "firmware", s.Firmware);
  PutIfSet(j, "hostname", s.Hostname);
  PutIfSet(j, "openssl", s.OpenSSL);
  j["tls13Capable"] = s.TLS13Capable;
  PutIfSet(j, "lighttpd", s.Lighttpd);
  // host, tls13Capable, the three word keys and ssh are written even when empty; the other strings
  // appear only when set.
  j["webMode"] = s.WebMode;
  j["tlsProfile"] = s.TLSProfile;
  j["layout"] = s.Layout;
  if (!s.Changed.empty()) j["changed"] = s.Changed;
  if (s.Certificate) j["certificate"] = *s.Certificate;
  j["ssh"] = s.SSH;
}

void from_json(const Json& j, ConfigStatus& s) {
  s = ConfigStatus{};
  if (!j.is_object()) return;
  s.Host = Str(j, "host");
  s.Error = Str(j, "error");
  s.Detail = Str(j, "detail");
  s.Model = Str(j, "model");
  s.Firmware = Str(j, "firmware");
  s.Hostname = Str(j, "hostname");
  s.OpenSSL = Str(j, "openssl");
  s.TLS13Capable = Bool(j, "tls13Capable");
  s.Lighttpd = Str(j, "lighttpd");
  s.WebMode = Str(j, "webMode");
  s.TLSProfile = Str(j, "tlsProfile");
  s.Layout = Str(j, "layout");
  s.Changed = Strings(j, "changed");
  s.Certificate = Cert(j);
  // A missing or non-object ssh keeps the default SSHStatus.
  if (const Json* ssh = Object(j, "ssh")) s.SSH = ssh->get<SSHStatus>();
}

void to_json(Json& j, const ProtocolResult& p) {
  j = Json::object();
  j["name"] = p.Name;
  j["accepted"] = p.Accepted;
  PutIfSet(j, "suite", p.Suite);
}

void from_json(const Json& j, ProtocolResult& p) {
  p = ProtocolResult{};
  if (!j.is_object()) return;
  p.Name = Str(j, "name");
  p.Accepted = Bool(j, "accepted");
  p.Suite = Str(j, "suite");
}

void to_json(Json& j, const TLSReport& r) {
  j = Json::object();
  j["host"] = r.Host;
  PutIfSet(j, "error", r.Error);
  // protocols and weak are always present, and are null when empty.
  j["protocols"] = ListOrNull(r.Protocols);
  j["weak"] = ListOrNull(r.Weak);
  if (r.Certificate) j["certificate"] = *r.Certificate;
}

void from_json(const Json& j, TLSReport& r) {
  r = TLSReport{};
  if (!j.is_object()) return;
  r.Host = Str(j, "host");
  r.Error = Str(j, "error");
  r.Protocols = Results(j, "protocols");
  r.Weak = Results(j, "weak");
  r.Certificate = Cert(j);
}

}  // namespace kelva::model
