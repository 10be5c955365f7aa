/*
 * Checks and builds the archive paths the update writes or unpacks, and maps controller paths to
 * paths relative to kRoot after a lexical clean.
 */
#include "internal/engine/paths.h"

#include <ctime>
#include <vector>

#include "internal/base/format.h"

namespace kelva::engine {
namespace {

// Lexical clean of an absolute "/"-separated path (as Go's path.Clean).
std::string CleanAbs(std::string_view p) {
  // Splits on "/" and keeps a stack of segments: empty and "." segments are dropped, and ".." pops
  // one but never climbs above the root. For example, "/var/www/KELVA//a/./b" gives
  // "/var/www/KELVA/a/b", and "/a/../../b" gives "/b".
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view e = p.substr(i, j - i);
    if (e == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!e.empty() && e != ".") {
      parts.push_back(e);
    }
    i = j + 1;
  }
  std::string out;
  for (auto e : parts) {
    out += '/';
    out += e;
  }
  return out.empty() ? "/" : out;
}

}  // namespace

bool isBackupPath(std::string_view path) {
  const std::string_view prefix = kBackupPrefix, suffix = kBackupSuffix;
  // Checking the length first keeps both substr calls within the path and fixes the stamp at
  // exactly 14 characters.
  if (path.size() != prefix.size() + 14 + suffix.size()) return false;
  if (path.substr(0, prefix.size()) != prefix || path.substr(prefix.size() + 14) != suffix) return false;
  for (char c : path.substr(prefix.size(), 14)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool allowedArchive(std::string_view path) { return path == kUploadPath || isBackupPath(path); }

base::Error refusedArchive() { return base::Error("refusing to extract an unexpected archive"); }

std::string backupName(std::chrono::system_clock::time_point now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  // gmtime_r keeps the name in UTC whatever the local time zone.
  gmtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &tm);
  return std::string(kBackupPrefix) + stamp + kBackupSuffix;
}

base::Expected<std::string> relFrom(std::string_view path) {
  const std::string root = kRoot;
  // Backslashes and relative paths are refused before any cleaning.
  if (path.find('\\') == std::string_view::npos && !path.empty() && path[0] == '/') {
    const std::string clean = CleanAbs(path);
    if (clean == root) return std::string();
    // Comparing against the root plus "/" refuses siblings such as "/var/www/KELVAx".
    if (clean.compare(0, root.size() + 1, root + "/") == 0) return clean.substr(root.size() + 1);
  }
  return base::Error("unexpected path " + base::BlankControls(path));
}

}  // namespace kelva::engine
