#include "internal/remote/host.h"

#include <re2/re2.h>

#include <array>
#include <optional>

#include "internal/base/format.h"

namespace kelva::remote {
namespace {

// These characters are refused anywhere in the trimmed host; inner spaces and tabs fail here, and
// ':' rules out IPv6 text.
constexpr std::string_view kRefused = " \t/\\@:;|&$`\"'<>";

// The four parts of a dotted-decimal IPv4 address (no leading zeros, each at
// most 255), or nullopt when the text is not one.
std::optional<std::array<int, 4>> ParseIPv4(std::string_view s) {
  std::array<int, 4> parts{};
  size_t pos = 0;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (pos >= s.size() || s[pos] != '.') return std::nullopt;
      ++pos;
    }
    size_t start = pos;
    int value = 0;
    // At most three digits are read per part, so "1234.0.0.1" stops after "123" and then fails the
    // dot check.
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9' && pos - start < 3) {
      value = value * 10 + (s[pos] - '0');
      ++pos;
    }
    size_t len = pos - start;
    // A lone "0" is allowed, but "010" is refused for its leading zero.
    if (len == 0 || value > 255 || (len > 1 && s[start] == '0')) return std::nullopt;
    parts[i] = value;
  }
  if (pos != s.size()) return std::nullopt;
  return parts;
}

}  // namespace

base::Expected<std::string> CanonicalHost(std::string_view input) {
  const base::Error invalid(kInvalidHost);
  std::string_view s = base::TrimSpace(input);
  // The length is checked before the trailing dot is dropped, so 253 characters plus "." is
  // refused.
  if (s.empty() || s.size() >= 254 || s.find_first_of(kRefused) != std::string_view::npos) {
    return invalid;
  }
  if (auto ip = ParseIPv4(s)) {
    const auto& p = *ip;
    bool loopback = p[0] == 127;
    bool multicast = p[0] >= 224 && p[0] <= 239;
    bool unspecified = p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 0;
    if (loopback || multicast || unspecified) return invalid;
    return std::string(s);
  }
  std::string name = base::ToLower(s);
  // Only one dot is removed; "." becomes empty and then fails the pattern.
  if (!name.empty() && name.back() == '.') name.pop_back();
  // Each label is 1 to 63 characters, starts and ends with a letter or digit, and may contain
  // hyphens inside; the overall length was bounded above.
  static const RE2 kName(
      "^[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?(\\.[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?)*$");
  if (!RE2::FullMatch(name, kName)) return invalid;
  return name;
}

std::string Address(std::string_view host, int port) {
  std::string h(host);
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  return h + ":" + std::to_string(port);
}

bool AllNumericName(std::string_view host) {
  if (host.empty()) return false;
  size_t start = 0;
  while (true) {
    size_t dot = host.find('.', start);
    std::string_view label = host.substr(start, dot == std::string_view::npos ? host.npos : dot - start);
    if (label.empty()) return false;
    bool numeric;
    // "0x" alone has size 2, so it takes the decimal branch and fails on the 'x'.
    if (label.size() > 2 && label[0] == '0' && (label[1] == 'x' || label[1] == 'X')) {
      numeric = label.substr(2).find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
    } else {
      numeric = label.find_first_not_of("0123456789") == std::string_view::npos;
    }
    if (!numeric) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace kelva::remote
