/*
 * Text helpers built on one UTF-8 decoder. Quote, IsValidUTF8, ValidUTF8 and BlankControls step
 * through the string with DecodeRune: a return of 0 is handled as one bad byte, otherwise they
 * advance by the rune length. FormatDuration splits a magnitude into hours, minutes and seconds,
 * or into sub-second units. AppendFrac prints decimals without trailing zeros. The rest are
 * byte-level helpers for hex, ASCII white space and ASCII lower case.
 */
#include "internal/base/format.h"

#include <cstdint>
#include <cstdio>

namespace kelva::base {
namespace {

// Decodes one UTF-8 rune at s[i]; returns its length, or 0 when the byte does
// not start a valid, shortest-form sequence.
size_t DecodeRune(std::string_view s, size_t i, uint32_t* rune) {
  // Callers guarantee i < s.size().
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    *rune = b0;
    return 1;
  }
  size_t len;
  uint32_t r;
  uint32_t min;
  // Lead bytes 110xxxxx, 1110xxxx and 11110xxx start 2, 3 and 4 byte sequences; continuation bytes
  // and F8 to FF start nothing. min is the smallest value each length may encode, so an over-long
  // form such as C0 AF, which decodes to 0x2F, is rejected.
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, r = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, r = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end is invalid as a whole, so the caller treats only its first byte
  // as bad.
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    r = (r << 6) | (b & 0x3F);
  }
  // Values above U+10FFFF and UTF-16 surrogates are also rejected, so ED A0 80 (0xD800) fails.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  *rune = r;
  return len;
}

// Printable as Go's strconv.IsPrint sees it, for the runes that matter here:
// ASCII graphic characters and space; outside ASCII everything except the C1
// controls and a few format characters.
bool IsPrint(uint32_t r) {
  // In ASCII only 0x20 to 0x7E count, so DEL falls through to an escape.
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  // 0x80 to 0x9F are the C1 controls.
  if (r < 0xA0) return false;
  switch (r) {
    case 0xAD: case 0x2028: case 0x2029: case 0xFEFF: case 0xFFFE: case 0xFFFF:
      return false;
    default:
      return !(r >= 0x200B && r <= 0x200F) && !(r >= 0x202A && r <= 0x202E) &&
             !(r >= 0x2060 && r <= 0x206F);
  }
}

void AppendFormat(std::string* out, const char* fmt, unsigned long long v) {
  char buf[16];
  // 16 bytes fit the longest output, a ten-character "\U" escape plus its NUL.
  std::snprintf(buf, sizeof buf, fmt, v);
  out->append(buf);
}

// Appends v / 10^prec with the fraction's trailing zeros dropped.
void AppendFrac(std::string* out, uint64_t v, int prec) {
  uint64_t div = 1;
  // Callers pass prec 3, 6 or 9, so div stays far below the uint64 limit.
  for (int i = 0; i < prec; ++i) div *= 10;
  out->append(std::to_string(v / div));
  uint64_t frac = v % div;
  if (frac == 0) return;
  // The fraction is written zero-padded to prec digits, then trailing zeros are dropped. For
  // v=1500 and prec 3 this gives "1", then "500" trimmed to "5", so "1.5".
  std::string digits(static_cast<size_t>(prec), '0');
  for (int i = prec - 1; i >= 0; --i) {
    digits[static_cast<size_t>(i)] = static_cast<char>('0' + frac % 10);
    frac /= 10;
  }
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  out->push_back('.');
  out->append(digits);
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    uint32_t r = 0;
    const size_t n = DecodeRune(s, i, &r);
    if (n == 0) {
      AppendFormat(&out, "\\x%02x", static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    i += n;
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (IsPrint(r)) {
      // A printable rune is copied as its original bytes, so multibyte text stays unescaped.
      out.append(s.substr(i - n, n));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < 0x20 || r == 0x7F) {
            AppendFormat(&out, "\\x%02x", r);
          } else if (r < 0x10000) {
            AppendFormat(&out, "\\u%04x", r);
          } else {
            AppendFormat(&out, "\\U%08x", r);
          }
      }
    }
  }
  out.push_back('"');
  return out;
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  std::string out;
  // Work on the magnitude as unsigned so the most negative value is safe.
  uint64_t u = ns < 0 ? ~static_cast<uint64_t>(ns) + 1 : static_cast<uint64_t>(ns);
  if (ns < 0) out.push_back('-');
  if (u == 0) return "0s";
  // Below one second the unit follows the magnitude. 1500 ns gives "1.5µs"; 300 ms is 300,000,000
  // ns, and prec 6 gives "300ms".
  if (u < 1'000'000'000ULL) {
    if (u < 1'000ULL) {
      out += std::to_string(u) + "ns";
    } else if (u < 1'000'000ULL) {
      AppendFrac(&out, u, 3);
      out += "\xC2\xB5s";  // µs
    } else {
      AppendFrac(&out, u, 6);
      out += "ms";
    }
    return out;
  }
  // From one second up, whole hours and minutes are taken off first and the rest is shown as
  // seconds with up to nine fraction digits. For 1h2m3.5s, 3,723,500,000,000 ns splits into 1
  // hour, 2 minutes and 3,500,000,000 ns, giving "3.5s".
  const uint64_t hours = u / 3'600'000'000'000ULL;
  u %= 3'600'000'000'000ULL;
  const uint64_t minutes = u / 60'000'000'000ULL;
  u %= 60'000'000'000ULL;
  if (hours > 0) out += std::to_string(hours) + "h";
  // Minutes are printed whenever hours are, so one hour reads "1h0m0s".
  if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
  AppendFrac(&out, u, 9);
  out += "s";
  return out;
}

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    // Each byte becomes its high nibble digit, then its low nibble digit.
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

namespace {
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
}  // namespace

// Only the six ASCII space bytes are trimmed; non-ASCII white space stays.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  // Each pass skips a run of spaces and then takes a run of other bytes. The j > i check keeps
  // trailing spaces from adding an empty field.
  while (i < s.size()) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    size_t j = i;
    while (j < s.size() && !IsSpace(s[j])) ++j;
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Bytes 0x80 and up are never changed, so UTF-8 text passes through unchanged apart from ASCII
    // letters.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool IsValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    uint32_t r = 0;
    const size_t n = DecodeRune(s, i, &r);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string ValidUTF8(std::string_view s) {
  // Valid input returns an unchanged copy without being rebuilt.
  if (IsValidUTF8(s)) return std::string(s);
  std::string out;
  // Each bad byte grows from 1 to 3 bytes, so a little extra room is reserved.
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size();) {
    uint32_t r = 0;
    const size_t n = DecodeRune(s, i, &r);
    if (n == 0) {
      // One U+FFFD per bad byte: a cut "\xE2\x84" becomes two replacement characters.
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

std::string BlankControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // Single-byte C0 controls other than tab, and DEL, are blanked byte by byte, so "\r\n" becomes
    // two spaces.
    if ((c < 0x20 && c != '\t') || c == 0x7F) {
      out.push_back(' ');
      ++i;
      continue;
    }
    uint32_t r = 0;
    const size_t n = DecodeRune(s, i, &r);
    // C1 controls are encoded as C2 80 to C2 9F. Only a sequence that decodes validly is blanked.
    if (n == 2 && r >= 0x80 && r < 0xA0) {
      out.push_back(' ');
      i += n;
      continue;
    }
    // An invalid byte is kept and the scan moves on by one, so a valid sequence right after it is
    // still decoded.
    const size_t keep = n == 0 ? 1 : n;
    out.append(s.substr(i, keep));
    i += keep;
  }
  return out;
}

}  // namespace kelva::base
