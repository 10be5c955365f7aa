/*
 * Compares dotted version strings segment by segment after trimming: split cuts at every dot,
 * number decides whether a segment is an integer, and comparePosition applies the number, text and
 * missing-segment rules at one index for Compare, on which Parsable and Newer build.
 */
#include "internal/release/version.h"

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/format.h"

namespace kelva::release {
namespace {

std::vector<std::string_view> split(std::string_view v) {
  v = base::TrimSpace(v);
  std::vector<std::string_view> out;
  // Blank input yields no segments; otherwise "1." yields "1" and an empty segment, which number
  // treats as text.
  if (v.empty()) return out;
  size_t start = 0;
  for (;;) {
    size_t dot = v.find('.', start);
    out.push_back(v.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

// An optional sign and decimal digits that fit 64 bits; anything else
// (including a number too large to hold) is text.
std::optional<int64_t> number(std::string_view s) {
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Parsed with the sign so that the most negative value fits.
  std::string text = (negative ? "-" : "") + std::string(digits);
  int64_t value = 0;
  // from_chars reports out-of-range for values beyond 64 bits, so a 20-digit segment becomes text.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Comparing with < and > instead of subtracting cannot overflow at the int64 extremes.
int sign(int64_t a, int64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

int comparePosition(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b, size_t i) {
  const bool hasA = i < a.size(), hasB = i < b.size();
  if (!hasA && !hasB) return 0;
  std::optional<int64_t> na = hasA ? number(a[i]) : std::nullopt;
  std::optional<int64_t> nb = hasB ? number(b[i]) : std::nullopt;
  // A missing segment acts as 0 against a number and sorts above text: "15.0" against "15.0.beta"
  // gives 1 at index 2.
  if (!hasA) return nb ? sign(0, *nb) : 1;
  if (!hasB) return na ? sign(*na, 0) : -1;
  if (na && nb) return sign(*na, *nb);
  if (na) return 1;
  if (nb) return -1;
  int c = a[i].compare(b[i]);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

int Compare(std::string_view a, std::string_view b) {
  auto sa = split(a), sb = split(b);
  // Runs to the longer list so trailing segments count: "15.0" against "15.0.0" ties at every
  // index and gives 0.
  const size_t n = sa.size() > sb.size() ? sa.size() : sb.size();
  for (size_t i = 0; i < n; ++i) {
    if (int c = comparePosition(sa, sb, i); c != 0) return c;
  }
  return 0;
}

bool Parsable(std::string_view v) {
  auto s = split(v);
  return !s.empty() && number(s[0]).has_value();
}

bool Newer(std::string_view current, std::string_view candidate) {
  // Compare takes the candidate first, so 1 means the candidate is ahead; "dev" fails Parsable and
  // makes this false.
  return Parsable(current) && Parsable(candidate) && Compare(candidate, current) == 1;
}

bool SafeInFileName(std::string_view v) {
  // Only digits, ASCII letters and dots pass, which keeps slashes, backslashes and dashes out of
  // file names.
  if (v.empty() || v[0] < '0' || v[0] > '9') return false;
  for (char c : v) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.';
    if (!ok) return false;
  }
  return true;
}

}  // namespace kelva::release
