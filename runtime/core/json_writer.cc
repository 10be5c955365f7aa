/*
 * JsonObject stores each member with its key already escaped, renders numbers and booleans on
 * entry, and keeps string values raw. Finish first drops trailing members until the fixed part
 * fits the limit. It then escapes the string values and re-escapes them with a byte cap, last
 * first, until the whole object fits. JsonEscape relies on SequenceLength to tell valid UTF-8 from
 * bytes it must replace.
 */
#include "runtime/core/json_writer.h"

#include <cmath>
#include <cstdio>

#include "runtime/strings/strings.h"

namespace kelva::core {

using strings::Text;
namespace {

// Length of the valid UTF-8 sequence at text[i], or 0 when it is invalid.
size_t SequenceLength(std::string_view text, size_t i) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  if (b0 < 0x80) return 1;
  size_t n;
  uint32_t cp;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4;
    cp = b0 & 0x07;
  } else {
    return 0;
  }
  if (i + n > text.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Reject overlong forms, surrogates and values beyond U+10FFFF.
  static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  // For example, C0 80 decodes to 0, below the two-byte minimum of 0x80, and ED A0 80 decodes to
  // 0xD800, a surrogate; both return 0.
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

}  // namespace

std::string JsonEscape(std::string_view text, size_t max_bytes) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    size_t n = SequenceLength(text, i);
    std::string piece;
    const char c = text[i];
    if (n == 0) {
      piece = Text(strings::kJsonReplacement);
      // Only the bad byte is consumed, so each invalid byte gets its own replacement and decoding
      // resumes at the next byte.
      n = 1;
    } else if (c == '"') {
      piece = Text(strings::kJsonEscQuote);
    } else if (c == '\\') {
      piece = Text(strings::kJsonEscBackslash);
    } else if (c == '\n') {
      piece = Text(strings::kJsonEscNewline);
    } else if (c == '\r') {
      piece = Text(strings::kJsonEscReturn);
    } else if (c == '\t') {
      piece = Text(strings::kJsonEscTab);
    } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, Text(strings::kJsonEscControlFormat), static_cast<unsigned char>(c));
      piece = buf;
    } else {
      piece.assign(text.substr(i, n));
    }
    // Stopping at the first piece that does not fit, rather than skipping it, means the output
    // never ends mid-escape or mid-character and never has a gap.
    if (out.size() + piece.size() > max_bytes) break;
    out += piece;
    i += n;
  }
  return out;
}

std::string_view Utf8Prefix(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  size_t end = max_bytes;
  // Step back over continuation bytes to the start of the cut sequence, then
  // keep that sequence only if it is complete within max_bytes.
  size_t start = end;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  // For "a" plus a three-byte euro sign with max_bytes 3, text[3] and text[2] are continuation
  // bytes. start therefore stops at the lead byte at 1, and only "a" is kept.
  return text.substr(0, start);
}

JsonObject& JsonObject::Int(std::string_view key, int64_t value) {
  members_.push_back({'"' + JsonEscape(key) + '"', std::to_string(value), false});
  return *this;
}

JsonObject& JsonObject::Num(std::string_view key, double value) {
  // Infinity and NaN have no JSON number form, so they render as null.
  std::string text = Text(strings::kJsonNull);
  if (std::isfinite(value)) {
    char buf[32];
    std::snprintf(buf, sizeof buf, Text(strings::kJsonNumberFormat), value);
    text = buf;
  }
  members_.push_back({'"' + JsonEscape(key) + '"', text, false});
  return *this;
}

JsonObject& JsonObject::Bool(std::string_view key, bool value) {
  members_.push_back(
      {'"' + JsonEscape(key) + '"', value ? Text(strings::kJsonTrue) : Text(strings::kJsonFalse), false});
  return *this;
}

JsonObject& JsonObject::Str(std::string_view key, std::string_view value) {
  members_.push_back({'"' + JsonEscape(key) + '"', std::string(value), true});
  return *this;
}

std::string JsonObject::Finish() const {
  // Fixed cost: braces, commas, keys with colons, literals and quotes.
  size_t count = members_.size();
  // Gives the rendered size without string contents: two braces, n - 1 commas, each key plus its
  // colon, and two quotes or the literal per value. For {"first":1} that is 2 + 8 + 1 = 11.
  auto fixed_cost = [&](size_t n) {
    size_t cost = 2 + (n > 0 ? n - 1 : 0);
    for (size_t i = 0; i < n; ++i) {
      cost += members_[i].key.size() + 1;
      cost += members_[i].is_string ? 2 : members_[i].value.size();
    }
    return cost;
  };
  while (count > 0 && fixed_cost(count) > limit_) --count;
  // A limit below 2 cannot hold even {}, so the result is empty.
  if (fixed_cost(0) > limit_) return {};

  std::vector<std::string> escaped(count);
  size_t total = fixed_cost(count);
  for (size_t i = 0; i < count; ++i) {
    if (members_[i].is_string) {
      escaped[i] = JsonEscape(members_[i].value);
      total += escaped[i].size();
    }
  }
  // Cut string values from the last one backwards until the object fits.
  for (size_t i = count; i-- > 0 && total > limit_;) {
    if (!members_[i].is_string) continue;
    const size_t excess = total - limit_;
    // A string shorter than the excess is emptied, and the loop moves on to the previous string.
    // With limit 40, two string members "a" and "b" have a fixed cost of 15. Adding "keep me" (7)
    // and 100 z's gives 122, so the excess of 82 leaves 18 z's.
    const size_t keep = escaped[i].size() > excess ? escaped[i].size() - excess : 0;
    total -= escaped[i].size();
    escaped[i] = JsonEscape(members_[i].value, keep);
    total += escaped[i].size();
  }

  std::string out = "{";
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) out += ',';
    out += members_[i].key;
    out += ':';
    if (members_[i].is_string) {
      out += '"';
      out += escaped[i];
      out += '"';
    } else {
      out += members_[i].value;
    }
  }
  out += '}';
  return out;
}

}  // namespace kelva::core
