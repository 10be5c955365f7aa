/*
 * Parses OpenSSH known_hosts text into lines that each hold a marker, host patterns and a decoded
 * key, then answers which plain keys match a host and port and whether a key is revoked. Parse
 * walks the text one line at a time and checks each entry's marker, patterns (hashed names
 * included), base64 key and type. It stops at the first malformed line and reports that line's
 * 1-based number. KeysFor and Revoked only scan the parsed lines. MatchPattern handles hashed
 * names through an HMAC of the normalised host, bracketed "[host]:port" entries, and plain
 * patterns through Wildcard.
 */
#include "internal/remote/known_hosts_file.h"

#include <openssl/evp.h>

#include <cstdint>
#include <optional>

#include "internal/base/crypto.h"
#include "internal/base/format.h"

namespace kelva::remote {
namespace {

// '*' matches any run of characters, '?' exactly one; case-insensitive.
bool Wildcard(std::string_view pattern, std::string_view text) {
  // star holds the position of the last '*' seen, and mark holds how far into the text that star
  // currently reaches. On a mismatch the match restarts just after the star, with the star taking
  // one more character. For "*.plant" against "ctl1.plant", the star grows to "ctl1", then
  // ".plant" matches character by character.
  size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && (pattern[p] == '?' || lower(pattern[p]) == lower(text[t]))) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Only '*' may be left over once the text is used up (those are skipped just above), so "ctl*"
  // matches "ctl" but "ctl?" does not.
  return p == pattern.size();
}

std::optional<std::string> HmacSha1(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  size_t outLen = 0;
  // A one-shot HMAC-SHA1 through OpenSSL. A nullptr result means the MAC failed, and that gives
  // nullopt rather than a digest.
  if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA1", nullptr, key.data(), key.size(),
                reinterpret_cast<const unsigned char*>(data.data()), data.size(), out,
                sizeof out, &outLen) == nullptr) {
    return std::nullopt;
  }
  return std::string(reinterpret_cast<char*>(out), outLen);
}

// The salt and digest of a "|1|salt|hash" entry.
std::optional<std::pair<std::string, std::string>> SplitHashed(std::string_view entry) {
  // Only the "|1|" form is a hashed name; any other leading text is treated as a plain pattern by
  // the caller.
  if (entry.substr(0, 3) != "|1|") return std::nullopt;
  std::string_view rest = entry.substr(3);
  size_t bar = rest.find('|');
  if (bar == std::string_view::npos) return std::nullopt;
  auto salt = base::Base64Decode(rest.substr(0, bar));
  auto hash = base::Base64Decode(rest.substr(bar + 1));
  // The digest must decode to exactly 20 bytes, the SHA-1 size, and the salt must not be empty;
  // anything else is not a hashed name.
  if (!salt || !hash || salt->empty() || hash->size() != 20) return std::nullopt;
  return std::make_pair(*salt, *hash);
}

std::string Normal(std::string_view host, int port) {
  // Hashed names are HMACs of exactly this text, so it must follow OpenSSH's form: "ctl1" for port
  // 22 and "[ctl1]:2222" for any other port.
  if (port == 22) return std::string(host);
  return "[" + std::string(host) + "]:" + std::to_string(port);
}

base::Error LineError(int number, const std::string& what) {
  return base::Error("known_hosts line " + std::to_string(number) + ": " + what);
}

}  // namespace

std::string HostKey::Base64() const { return base::Base64(Blob); }

std::string HostKey::Fingerprint() const { return "SHA256:" + base::Base64Raw(base::Sha256(Blob)); }

base::Expected<HostKey> KeyFromBlob(std::string blob) {
  if (blob.size() < 4) return base::Error("public key is too short");
  // The big-endian 32-bit length of the type string that opens the SSH wire encoding.
  uint32_t len = (uint32_t(uint8_t(blob[0])) << 24) | (uint32_t(uint8_t(blob[1])) << 16) |
                 (uint32_t(uint8_t(blob[2])) << 8) | uint32_t(uint8_t(blob[3]));
  // blob.size() is at least 4 here, so the subtraction cannot wrap. A length of 0, above 64, or
  // running past the blob is refused.
  if (len == 0 || len > 64 || len > blob.size() - 4) return base::Error("public key has no valid type");
  std::string type = blob.substr(4, len);
  for (char c : type) {
    // The type must be printable ASCII without spaces so that it can stand as a single known_hosts
    // field.
    if (c <= ' ' || c > '~') return base::Error("public key has no valid type");
  }
  return HostKey{std::move(type), std::move(blob)};
}

bool MatchPattern(std::string_view pattern, std::string_view host, int port) {
  // Hashed entries are compared by HMAC only, never by wildcard.
  if (auto hashed = SplitHashed(pattern)) {
    auto mac = HmacSha1(hashed->first, Normal(host, port));
    return mac && *mac == hashed->second;
  }
  if (!pattern.empty() && pattern[0] == '[') {
    size_t close = pattern.find("]:");
    if (close == std::string_view::npos) return false;
    std::string_view portText = pattern.substr(close + 2);
    // The port may have at most five digits, so stoi cannot overflow. "[ctl1]" without ":port" has
    // already returned false above.
    if (portText.empty() || portText.find_first_not_of("0123456789") != std::string_view::npos ||
        portText.size() > 5 || std::stoi(std::string(portText)) != port) {
      return false;
    }
    return Wildcard(pattern.substr(1, close - 1), host);
  }
  // Unbracketed patterns apply only to port 22.
  return port == 22 && Wildcard(pattern, host);
}

base::Expected<KnownHostsFile> KnownHostsFile::Parse(std::string_view text) {
  KnownHostsFile file;
  int number = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    // A last line without a line feed is still read.
    std::string_view raw = text.substr(start, nl == std::string_view::npos ? text.npos : nl - start);
    start = nl == std::string_view::npos ? text.size() : nl + 1;
    ++number;
    std::string_view trimmed = base::TrimSpace(raw);
    // Blank and comment lines are skipped but still counted, so error numbers match the file's own
    // line numbers.
    if (trimmed.empty() || trimmed[0] == '#') continue;
    std::vector<std::string> fields = base::Fields(trimmed);
    Line line;
    line.Number = number;
    size_t at = 0;
    // A leading '@' must be one of the two known markers; a marker moves the host field to index
    // 1.
    if (fields[0][0] == '@') {
      if (fields[0] == "@revoked") {
        line.Mark = Marker::Revoked;
      } else if (fields[0] == "@cert-authority") {
        line.Mark = Marker::CertAuthority;
      } else {
        return LineError(number, "unknown marker " + base::Quote(fields[0]));
      }
      at = 1;
    }
    // Host, type and key are required; any fields after the key form a comment and are ignored.
    if (fields.size() < at + 3) return LineError(number, "missing host pattern, key type or key");
    std::string_view hosts = fields[at];
    size_t p = 0;
    // The `<=` test lets a trailing comma yield an empty entry. For "a," p becomes 2, the entry is
    // empty, and the line is refused.
    while (p <= hosts.size()) {
      size_t comma = hosts.find(',', p);
      std::string_view one = hosts.substr(p, comma == std::string_view::npos ? hosts.npos : comma - p);
      if (one.empty() || one == "!") return LineError(number, "empty host pattern");
      std::string_view body = one[0] == '!' ? one.substr(1) : one;
      // Entries starting with '|' must be valid hashed names, whether negated or not.
      if (body.substr(0, 1) == "|" && !SplitHashed(body)) {
        return LineError(number, "malformed hashed host name");
      }
      line.Patterns.emplace_back(one);
      if (comma == std::string_view::npos) break;
      p = comma + 1;
    }
    auto blob = base::Base64Decode(fields[at + 2]);
    if (!blob) return LineError(number, "key is not valid base64");
    auto key = KeyFromBlob(std::move(*blob));
    if (!key) return LineError(number, key.error().message());
    // The type field must equal the type read from inside the blob.
    if (key->Type != fields[at + 1]) {
      return LineError(number, "key type " + base::Quote(fields[at + 1]) + " does not match key " +
                                   base::Quote(key->Type));
    }
    line.Key = std::move(*key);
    file.lines_.push_back(std::move(line));
  }
  return file;
}

std::vector<const KnownHostsFile::Line*> KnownHostsFile::KeysFor(std::string_view host, int port) const {
  std::vector<const Line*> out;
  for (const Line& line : lines_) {
    // @revoked and @cert-authority lines never count as host keys.
    if (line.Mark != Marker::None) continue;
    bool matched = false, negated = false;
    for (const std::string& pattern : line.Patterns) {
      if (pattern[0] == '!') {
        if (MatchPattern(std::string_view(pattern).substr(1), host, port)) negated = true;
      } else if (MatchPattern(pattern, host, port)) {
        matched = true;
      }
    }
    // One matching negated entry anywhere on the line rejects the whole line: "*.plant,!bad.plant"
    // gives no key for bad.plant.
    if (matched && !negated) out.push_back(&line);
  }
  return out;
}

bool KnownHostsFile::Revoked(const HostKey& key) const {
  for (const Line& line : lines_) {
    // Revocation compares whole blobs and ignores host patterns, so it applies to every host.
    if (line.Mark == Marker::Revoked && line.Key.Blob == key.Blob) return true;
  }
  return false;
}

}  // namespace kelva::remote
