/*
 * Parses a checksum manifest of "<64 hex digits>  <path>" lines into a map from cleaned relative
 * path to the digest text exactly as written. Blank lines are skipped, and the first bad line ends
 * parsing with an error.
 */
#include <algorithm>

#include "internal/archive/archive.h"
#include "internal/base/format.h"

namespace kelva::archive {
namespace {

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

base::Expected<std::map<std::string, std::string>> parseManifest(std::string_view text) {
  std::string unix_text;
  unix_text.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Only a CR directly before an LF is dropped; a lone CR stays in the line.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    unix_text += text[i];
  }
  std::map<std::string, std::string> out;
  std::string_view rest = unix_text;
  bool more = true;
  while (more) {
    std::size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    more = lf != std::string_view::npos;
    if (more) rest.remove_prefix(lf + 1);
    if (base::TrimSpace(line).empty()) continue;
    std::size_t sep = line.find("  ");
    // The first double space must sit right after the 64-digit digest, so a leading space or a
    // single-space separator fails here.
    if (sep != 64 || !std::all_of(line.begin(), line.begin() + 64, IsHexDigit)) {
      return base::Error("manifest line is not a sha256 sum");
    }
    // The path is everything after the two spaces, unchanged, so a third space becomes part of the
    // name.
    auto path = cleanRel(line.substr(sep + 2));
    if (!path) return path.error();
    // Checked after cleaning, so "x" and "./x" collide.
    if (out.count(*path)) return base::Error(*path + ": duplicate manifest entry");
    out.emplace(std::move(*path), std::string(line.substr(0, 64)));
  }
  if (out.empty()) return base::Error("manifest is empty");
  return out;
}

}  // namespace kelva::archive
