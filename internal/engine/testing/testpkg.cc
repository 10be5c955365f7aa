/*
 * Builds gzip-tar test packages in memory and reads them back for assertions. MakePackage writes
 * entries through archive::Writer. ArchiveModes and ArchiveFiles share Walk, which streams a
 * package through GzipStream and TarWalker and throws std::runtime_error on a bad archive.
 */
#include "internal/engine/testing/testpkg.h"

#include <set>
#include <stdexcept>

#include "internal/archive/gzip_stream.h"
#include "internal/archive/tar_walker.h"
#include "internal/archive/writer.h"
#include "internal/base/crypto.h"

namespace kelva::engine::testing {

std::string MakePackage(const std::string& version, std::map<std::string, std::string> files) {
  // A non-empty version replaces any config.php the caller passed; an empty one keeps the
  // caller's, if there is one.
  if (!version.empty()) files["config.php"] = "<?php\ndefine('KELVA_UI_VERSION', '" + version + "');\n";
  if (!files.count("AboutPage.php")) {
    files["AboutPage.php"] = "<?php require_once __DIR__ . '/config.php'; echo KELVA_UI_VERSION;\n";
  }
  archive::Writer w;
  std::set<std::string> dirs;
  std::string manifest;
  for (const auto& [path, data] : files) {
    // Each '/' marks a parent: "a/b/c.php" adds "a" and "a/b", written once as "a/" and "a/b/"
    // ahead of the file, because the map visits paths in sorted order.
    for (size_t i = path.find('/'); i != std::string::npos; i = path.find('/', i + 1)) {
      if (dirs.insert(path.substr(0, i)).second) (void)w.AddDirectory(path.substr(0, i) + "/");
    }
    (void)w.AddFile(path, data);
    // One line per file: hex digest, two spaces, path. The manifest does not list itself.
    manifest += base::Sha256Hex(data) + "  " + path + "\n";
  }
  (void)w.AddFile("MANIFEST.sha256", manifest);
  auto out = w.Finish();
  if (!out) throw std::runtime_error(out.error().message());
  return *out;
}

namespace {
template <class F>
void Walk(const std::string& tgz, F f) {
  auto gz = archive::GzipStream::Open(tgz);
  if (!gz) throw std::runtime_error(gz.error().message());
  archive::TarWalker walker(**gz);
  for (;;) {
    auto h = walker.Next();
    if (!h) throw std::runtime_error(h.error().message());
    // A null header ends the archive; type '5' entries are directories and carry no data.
    if (!*h) return;
    std::string data;
    if ((*h)->type != '5') data = *walker.ReadData();
    f(**h, data);
  }
}
}  // namespace

std::map<std::string, uint32_t> ArchiveModes(const std::string& tgz) {
  std::map<std::string, uint32_t> out;
  // Keyed by name, so a repeated name keeps its last entry's mode.
  Walk(tgz, [&](const archive::TarHeader& h, const std::string&) { out[h.name] = h.mode; });
  return out;
}

std::map<std::string, std::string> ArchiveFiles(const std::string& tgz) {
  std::map<std::string, std::string> out;
  Walk(tgz, [&](const archive::TarHeader& h, const std::string& data) {
    if (h.type != '5') out[h.name] = data;
  });
  return out;
}

}  // namespace kelva::engine::testing
