/*
 * Walks the tree under a directory without following links, sorts the collected directory and
 * regular-file paths, and feeds them to an archive::Writer in that order, building the manifest
 * text as each file is added. The manifest goes in last under archive::kManifestName, then Finish
 * produces the bytes, which are run through archive::Inspect before being returned. Any failure
 * along the way returns its error at once, so no partial package comes out.
 */
#include "tools/kelva-pkg/pack.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include "internal/archive/archive.h"
#include "internal/archive/writer.h"
#include "internal/base/crypto.h"

namespace kelva::pkg {
namespace fs = std::filesystem;

namespace {

base::Error FsError(const std::string& what, const std::error_code& ec) {
  return base::Error(what + ": " + ec.message());
}

base::Expected<std::string> ReadFile(const fs::path& path, const std::string& rel) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Error(rel + ": " + std::strerror(errno));
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return base::Error(rel + ": read error");
  return s.str();
}

}  // namespace

base::Expected<std::string> PackDirectory(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return base::Error(dir.string() + ": not a directory");

  std::vector<std::string> dirs, files;
  fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec), end;
  if (ec) return FsError(dir.string(), ec);
  // increment(ec) reports through ec rather than throwing, so ec is checked at the top of each
  // pass and once more after the loop.
  for (; it != end; it.increment(ec)) {
    if (ec) return FsError(dir.string(), ec);
    const std::string rel = it->path().lexically_relative(dir).generic_string();
    // symlink_status does not follow links, so a link is neither a directory nor a regular file
    // and falls into the refusal branch.
    const fs::file_status st = it->symlink_status(ec);
    if (ec) return FsError(rel, ec);
    if (fs::is_directory(st)) {
      dirs.push_back(rel);
    } else if (fs::is_regular_file(st)) {
      // The whole relative path is compared, so only the top-level manifest is skipped;
      // partials/MANIFEST.sha256 is packed like any other file.
      if (rel != archive::kManifestName) files.push_back(rel);
    } else {
      return base::Error(rel + ": unsupported archive entry");
    }
  }
  if (ec) return FsError(dir.string(), ec);
  // std::string compares bytes, so "Zed.php" sorts before "assets/app.js" because upper-case
  // letters come before lower-case ones.
  std::sort(dirs.begin(), dirs.end());
  std::sort(files.begin(), files.end());

  archive::Writer w;
  for (const std::string& d : dirs) {
    if (base::Error e = w.AddDirectory(d, 0755)) return e;
  }
  std::string manifest;
  for (const std::string& f : files) {
    const fs::path path = dir / fs::path(f);
    // The size comes from metadata and is checked before any read, so an oversized file is refused
    // without being loaded into memory.
    const std::uintmax_t size = fs::file_size(path, ec);
    if (ec) return FsError(f, ec);
    if (size > static_cast<std::uintmax_t>(archive::kMaxFileSize)) return base::Error(f + ": unexpected size");
    auto data = ReadFile(path, f);
    if (!data) return data.error();
    // Each manifest line is the hex digest, two spaces and the path, in the same sorted order as
    // the file entries.
    manifest += base::Sha256Hex(*data) + "  " + f + "\n";
    if (base::Error e = w.AddFile(f, *data, 0644)) return e;
  }
  if (base::Error e = w.AddFile(archive::kManifestName, manifest, 0644)) return e;
  auto bytes = w.Finish();
  if (!bytes) return bytes.error();

  // What the updater would refuse is not written at all.
  auto info = archive::Inspect(*bytes);
  if (!info) return info.error();
  return bytes;
}

}  // namespace kelva::pkg
