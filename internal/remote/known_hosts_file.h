// A reader of the OpenSSH known_hosts format, over text already in memory.
//
// Supported: comments and blank lines; host fields as comma lists of
// patterns with "*" and "?" wildcards, "!" negation and "[host]:port";
// hashed names "|1|base64(salt)|base64(HMAC-SHA1(salt, host))"; the markers
// "@revoked" (the key is refused for every host) and "@cert-authority" (the
// line names a CA, never matches a plain host key). A malformed line makes
// Parse fail with "known_hosts line N: ...". Pure; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace kelva::remote {

// An SSH public key in its wire encoding (RFC 4253 "string type, ...").
struct HostKey {
  std::string Type;  // the type name inside the blob, e.g. "ssh-ed25519", "ssh-rsa"
  std::string Blob;  // the wire encoding
  bool empty() const { return Blob.empty(); }
  std::string Base64() const;       // standard base64 with padding, as in known_hosts
  std::string Fingerprint() const;  // "SHA256:" + unpadded base64 of SHA-256(Blob)
  bool operator==(const HostKey&) const = default;
};

// Builds a key from its wire blob; fails when the blob does not start with a
// well-formed type string.
base::Expected<HostKey> KeyFromBlob(std::string blob);

class KnownHostsFile {
 public:
  enum class Marker { None, Revoked, CertAuthority };
  struct Line {
    int Number = 0;                      // 1-based line number in the text
    Marker Mark = Marker::None;
    std::vector<std::string> Patterns;  // the host field split on commas
    HostKey Key;
  };

  static base::Expected<KnownHostsFile> Parse(std::string_view text);

  // Plain (unmarked) keys whose host field matches host:port, in file order.
  std::vector<const Line*> KeysFor(std::string_view host, int port) const;
  // True when a "@revoked" line holds exactly this key.
  bool Revoked(const HostKey& key) const;

  const std::vector<Line>& lines() const { return lines_; }

 private:
  std::vector<Line> lines_;
};

// Whether one host field entry (a pattern, a negated pattern's body, or a
// hashed name) matches host:port. Exposed for tests.
bool MatchPattern(std::string_view pattern, std::string_view host, int port);

}  // namespace kelva::remote
