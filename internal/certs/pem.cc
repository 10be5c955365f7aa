/*
 * Finds PEM blocks in text that may hold other matter and decodes their bodies. PemScanner::Next
 * looks for a BEGIN line at the start of the data or after a line feed, takes the label, skips
 * header lines containing ':' and locates the END line. It returns the block only if the END label
 * matches the BEGIN label and the body is valid base64; otherwise scanning resumes after the BEGIN
 * line. FindEnd caches its last search so that many BEGIN lines before one far-off END line do not
 * rescan the same text.
 */
#include "internal/certs/pem.h"

#include "internal/base/crypto.h"

namespace kelva::certs {
namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

struct Line {
  std::string_view text;  // without the line feed and trailing blanks
  size_t next;            // where the next line starts
};

// The returned line excludes the line feed and any trailing spaces, tabs and carriage returns. At
// the end of the data, next equals the data size.
Line GetLine(std::string_view data, size_t from) {
  size_t nl = data.find('\n', from);
  size_t end = nl == std::string_view::npos ? data.size() : nl;
  size_t next = nl == std::string_view::npos ? data.size() : nl + 1;
  std::string_view text = data.substr(from, end - from);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return {text, next};
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool IsBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// Standard base64 with padding, white space anywhere.
bool ValidBase64(std::string_view body) {
  size_t chars = 0, pad = 0;
  for (char c : body) {
    if (IsBlank(c)) continue;
    if (c == '=') {
      ++pad;
      continue;
    }
    if (pad > 0 || !IsBase64Char(c)) return false;
    ++chars;
  }
  // Padding may only come at the end, at most two '=', and the total must be a multiple of four.
  // For example, "AAA=" passes and "AA=A" fails.
  return pad <= 2 && (chars + pad) % 4 == 0 && !(pad > 0 && chars % 4 == 0);
}

}  // namespace

size_t PemScanner::FindEnd(size_t from) {
  // No END line between endFrom_ and endAt_: a search from anywhere in that
  // span finds endAt_ again (or nothing, when nothing was found).
  if (endFrom_ != std::string_view::npos && from >= endFrom_ &&
      (endAt_ == std::string_view::npos || from <= endAt_)) {
    return endAt_;
  }
  endFrom_ = from;
  // The leading line feed means an END line counts only at the start of a line.
  size_t at = data_.find("\n-----END ", from);
  endAt_ = at;
  return at;
}

std::optional<PemBlock> PemScanner::Next() {
  size_t p = pos_;
  while (p < data_.size()) {
    if (data_.substr(p).starts_with(kBegin)) {
      p += kBegin.size();
    } else {
      size_t at = data_.find("\n-----BEGIN ", p);
      // With no further BEGIN line the scan ends, and pos_ moves to the end of the data.
      if (at == std::string_view::npos) break;
      p = at + 1 + kBegin.size();
    }
    Line typeLine = GetLine(data_, p);
    p = typeLine.next;
    // A label line without closing dashes is not a block, so the search goes on from the next
    // line.
    if (!typeLine.text.ends_with(kDashes)) continue;
    std::string_view type = typeLine.text.substr(0, typeLine.text.size() - kDashes.size());

    bool headers = false;
    bool truncated = false;
    while (true) {
      if (p >= data_.size()) {
        truncated = true;
        break;
      }
      Line l = GetLine(data_, p);
      if (l.text.find(':') == std::string_view::npos) break;
      headers = true;
      p = l.next;
    }
    // Text that ends among the header lines holds no more blocks.
    if (truncated) break;

    size_t endIndex, trailer;
    // An empty body has its END line exactly at p. FindEnd would miss it, because its search needs
    // a line feed before the line and that line feed lies before p.
    if (!headers && data_.substr(p).starts_with(kEnd)) {
      endIndex = p;
      trailer = p + kEnd.size();
    } else {
      endIndex = FindEnd(p);
      if (endIndex == std::string_view::npos) break;  // no END line anywhere further on
      trailer = endIndex + 1 + kEnd.size();
    }
    std::string_view rest = data_.substr(trailer);
    // The END label must be the BEGIN label followed by dashes. A mismatch drops this BEGIN and
    // searches again from the body.
    if (rest.size() < type.size() + kDashes.size() || !rest.starts_with(type) ||
        rest.substr(type.size(), kDashes.size()) != kDashes) {
      continue;
    }
    Line after = GetLine(data_, trailer + type.size() + kDashes.size());
    // Nothing else may follow on the END line.
    if (!after.text.empty()) continue;
    std::string_view body = data_.substr(p, endIndex - p);
    if (!ValidBase64(body)) continue;
    // The next call starts after this block's END line.
    pos_ = after.next;
    return PemBlock{type, body};
  }
  pos_ = data_.size();
  return std::nullopt;
}

std::optional<std::string> Decode(const PemBlock& block) {
  // The body is checked again because a PemBlock may come from outside the scanner.
  if (!ValidBase64(block.body)) return std::nullopt;
  std::string compact;
  compact.reserve(block.body.size());
  for (char c : block.body) {
    if (!IsBlank(c)) compact.push_back(c);
  }
  return base::Base64Decode(compact);
}

}  // namespace kelva::certs
