/*
 * Recognises parts of the controller's web server setup: an OpenSSL version string, the link
 * targets that pick the web mode and TLS profile, and whether the known files still match the
 * digests compiled in from known_digests.inc. ParseOpenSSL matches with a Latin-1 RE2 pattern, so
 * any byte sequence can be searched, and reads the numbers through the saturating Number. The link
 * recognisers compare only the last path element given by Base. CheckLayout hashes each known file
 * and looks the digest up among the ones AcceptedDigests returns for that name.
 */
#include "internal/tlsconf/settings.h"

#include <re2/re2.h>

#include <algorithm>
#include <climits>
#include <utility>

#include "internal/base/crypto.h"

namespace kelva::tlsconf {
namespace {

// {file name, digest}, generated from KELVA_LIGHTTPD_SHA256SUMS.
constexpr std::pair<std::string_view, std::string_view> kDigests[] = {
#include "known_digests.inc"
};

// Controller output is bytes, not necessarily UTF-8.
RE2::Options Bytes() {
  RE2::Options o;
  // Under Latin-1 each byte is one character, so bytes that are not valid UTF-8 neither stop nor
  // shift a match.
  o.set_encoding(RE2::Options::EncodingLatin1);
  return o;
}

// A decimal number, saturated at INT_MAX.
int Number(re2::StringPiece digits) {
  long long v = 0;
  for (char c : digits) {
    // The check runs after every digit, so "99999999999" returns INT_MAX at the tenth digit
    // (9999999999), long before v could overflow.
    v = v * 10 + (c - '0');
    if (v > INT_MAX) return INT_MAX;
  }
  return int(v);
}

// The last element of a slash-separated path, as path.Base: trailing
// slashes first removed, "." for an empty path, "/" for slashes only.
std::string_view Base(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  size_t slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

}  // namespace

OpenSSLVersion ParseOpenSSL(std::string_view text) {
  static const RE2 re(R"(OpenSSL\s+(\d+)\.(\d+)\.(\d+)([a-z]*))", Bytes());
  re2::StringPiece major, minor, patch, letters;
  if (!RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re, &major, &minor, &patch, &letters)) {
    return {};
  }
  OpenSSLVersion v;
  auto str = [](re2::StringPiece p) { return std::string(p.data(), p.size()); };
  v.Version = str(major) + "." + str(minor) + "." + str(patch) + str(letters);
  const int ma = Number(major), mi = Number(minor), pa = Number(patch);
  // "OpenSSL 1.1.0l" gives false; "OpenSSL 1.1.1k" and "OpenSSL 3.0.2" give true.
  v.TLS13Capable = ma >= 2 || (ma == 1 && mi >= 2) || (ma == 1 && mi == 1 && pa >= 1);
  return v;
}

std::string ModeFromLink(std::string_view target) {
  std::string_view b = Base(target);
  if (b == "mode_http.conf") return "http";
  if (b == "mode_https.conf") return "https";
  if (b == "mode_http+https.conf") return "http+https";
  if (b == "mode_off.conf") return "off";
  return "unknown";
}

std::string ProfileFromLink(std::string_view target) {
  std::string_view b = Base(target);
  if (b == "tls-standard.conf") return "standard";
  if (b == "tls-strong.conf") return "strong";
  return "unknown";
}

std::vector<std::string_view> AcceptedDigests(std::string_view name) {
  std::vector<std::string_view> out;
  for (const auto& [file, digest] : kDigests) {
    // A file may have several accepted digests; all of them are returned, in the order of the
    // listing.
    if (file == name) out.push_back(digest);
  }
  return out;
}

Layout CheckLayout(const std::map<std::string, std::string>& files) {
  Layout l;
  for (std::string_view name : kKnownFiles) {
    auto it = files.find(std::string(name));
    // A missing file ends the check at once: any changes found in earlier files are dropped from
    // the result.
    if (it == files.end()) return Layout{"unknown", {}};
    const std::string digest = base::Sha256Hex(it->second);
    const std::vector<std::string_view> accepted = AcceptedDigests(name);
    if (std::find(accepted.begin(), accepted.end(), digest) == accepted.end()) {
      l.Changed.emplace_back(name);
    }
  }
  // All files matched one of their accepted digests.
  if (l.Changed.empty()) return Layout{"unmodified", {}};
  std::sort(l.Changed.begin(), l.Changed.end());
  l.Word = "modified";
  return l;
}

}  // namespace kelva::tlsconf
