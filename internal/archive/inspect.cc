/*
 * Reads a package in one pass. ReadEntries opens the gzip stream, walks the tar headers with
 * TarWalker and applies the path, database, size, duplicate and type rules to each entry. Inspect
 * then takes the top-level manifest, checks it against the regular files by count and by digest,
 * and reads the UI version from config.php and AboutPage.php. The files map and manifest_text are
 * views into the entries' data, so they stay valid only while the local entries vector does.
 */
#include <set>

#include "internal/archive/archive.h"
#include "internal/archive/gzip_stream.h"
#include "internal/archive/tar_walker.h"
#include "internal/base/crypto.h"
#include "internal/version/version.h"

namespace kelva::archive {

base::Expected<std::vector<Entry>> ReadEntries(std::string_view package) {
  auto stream = GzipStream::Open(package);
  if (!stream) {
    // Only an error carrying NotGzip gets the package prefix; a decompressor error behind a good
    // header is returned in its own words.
    if (!stream.error().As<GzipStream::NotGzip>()) return stream.error();
    return base::Error::Wrap("package is not a gzip archive", stream.error());
  }
  TarWalker tar(**stream);
  std::vector<Entry> entries;
  std::set<std::string> files;
  for (;;) {
    auto next = tar.Next();
    if (!next) return next.error();
    if (!*next) break;
    const TarHeader& h = **next;
    std::string_view name = h.name;
    // The trailing slash of a directory name is dropped before the path rule, so ./assets/ cleans
    // to assets; refusals still quote the stored name.
    if (!name.empty() && name.back() == '/') name.remove_suffix(1);
    auto path = cleanRel(name);
    if (!path) return base::Error::Wrap(h.name, path.error());

    Entry e;
    e.path = std::move(*path);
    e.name = h.name;
    e.mode = h.mode;
    // Only type '5' (directory) and type '0' (regular file) are kept; any other type refuses the
    // whole package.
    if (h.type == '5') {
      e.kind = Entry::Kind::kDirectory;
    } else if (h.type == '0') {
      // The database and size checks use only the header, before ReadData, so an entry declaring
      // more than kMaxFileSize is never buffered.
      if (isDataFile(e.path)) return base::Error(e.path + ": archive must not contain databases");
      if (h.size > kMaxFileSize || h.size < 0) return base::Error(e.path + ": unexpected size");
      auto data = tar.ReadData();
      if (!data) return data.error();
      if (static_cast<std::int64_t>(data->size()) < h.size) return base::Error(e.path + ": short read");
      // Only regular files are checked for duplicates, and only after their data is read, so a
      // short duplicate reports a short read first.
      if (!files.insert(e.path).second) return base::Error(e.path + ": duplicate archive entry");
      e.data = std::move(*data);
    } else {
      return base::Error(h.name + ": unsupported archive entry");
    }
    entries.push_back(std::move(e));
  }
  return entries;
}

base::Expected<Info> Inspect(std::string_view package) {
  auto entries = ReadEntries(package);
  if (!entries) return entries.error();
  std::map<std::string_view, std::string_view> files;
  std::string_view manifest_text;
  bool has_manifest = false;
  for (const Entry& e : *entries) {
    if (e.kind != Entry::Kind::kFile) continue;
    if (e.path == kManifestName) {
      manifest_text = e.data;
      has_manifest = true;
    } else {
      files.emplace(e.path, e.data);
    }
  }
  if (!has_manifest) return base::Error("package has no MANIFEST.sha256");
  auto manifest = parseManifest(manifest_text);
  if (!manifest) return manifest.error();
  // With equal counts, finding every file's digest in the manifest means both key sets are the
  // same. Files a.js and b.js against a manifest listing a.js and c.js pass the count check and
  // fail at b.js.
  if (manifest->size() != files.size()) return base::Error("manifest does not match the archive");

  Info info;
  for (const auto& [path, data] : files) {
    std::string digest = base::Sha256Hex(data);
    auto listed = manifest->find(std::string(path));
    // Digests are compared as text, so an upper-case digest in the manifest never matches the
    // lower-case Sha256Hex.
    if (listed == manifest->end() || listed->second != digest) {
      return base::Error(std::string(path) + ": hash does not match the manifest");
    }
    info.Files.emplace(path, std::move(digest));
  }
  auto text = [&](std::string_view path) {
    auto it = files.find(path);
    return it == files.end() ? std::string_view() : it->second;
  };
  // A missing config.php or AboutPage.php is passed as an empty view, and FromPHP finds nothing in
  // it.
  info.Version = version::FromPHP(text("config.php"), text("AboutPage.php"));
  if (info.Version.empty()) return base::Error("no UI version in AboutPage.php");
  return info;
}

}  // namespace kelva::archive
