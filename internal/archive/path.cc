/*
 * Turns archive member names into relative paths that stay inside the target directory, and
 * classifies data files by a ".db" pattern in their base name.
 */
#include <vector>

#include "internal/archive/archive.h"
#include "internal/base/format.h"

namespace kelva::archive {

base::Expected<std::string> cleanRel(std::string_view name) {
  if (name.size() > 1 && name.substr(0, 2) == "./") name.remove_prefix(2);
  if (name.empty() || name.find('\\') != std::string_view::npos || name.front() == '/') {
    return base::Error("archive path is not relative");
  }
  std::vector<std::string_view> parts;
  std::size_t dotdots = 0;  // leading ".." elements that remain
  while (!name.empty()) {
    std::size_t slash = name.find('/');
    std::string_view part = name.substr(0, slash);
    name = slash == std::string_view::npos ? std::string_view() : name.substr(slash + 1);
    // Empty elements from doubled or trailing slashes are dropped, and so are "." elements.
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // Kept ".." elements only ever sit at the front, so a size above dotdots means the last
      // element is a normal one to cancel. For example, "a/b/../../c" cancels b, then a, and
      // leaves "c".
      if (parts.size() > dotdots) {
        parts.pop_back();
      } else {
        parts.push_back(part);
        ++dotdots;
      }
      continue;
    }
    parts.push_back(part);
  }
  if (parts.empty() || dotdots > 0) return base::Error("archive path escapes the KELVA directory");
  std::string out;
  for (std::string_view p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

bool isDataFile(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // Trailing slashes are gone by now, so "x/Test.Db/" reads as "x/Test.Db". An empty name becomes
  // ".", which matches nothing.
  if (path.empty()) path = ".";
  if (std::size_t slash = path.rfind('/'); slash != std::string_view::npos && path.size() > 1) {
    path.remove_prefix(slash + 1);
  }
  // The match ignores case: a base name ending in ".db" or containing ".db." or ".db-" counts, so
  // "log.db-wal" is a data file and "a.dbx" is not.
  const std::string base = base::ToLower(path);
  return (base.size() >= 3 && base.compare(base.size() - 3, 3, ".db") == 0) ||
         base.find(".db.") != std::string::npos || base.find(".db-") != std::string::npos;
}

}  // namespace kelva::archive
