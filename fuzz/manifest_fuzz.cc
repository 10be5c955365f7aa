// Manifest text: an error or entries whose paths are clean, relative and
// inside the tree, with 64 hexadecimal digits each.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/archive/archive.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto manifest = kelva::archive::parseManifest(text);
  if (!manifest.ok()) return 0;
  if (manifest->empty()) std::abort();
  for (const auto& [path, digest] : *manifest) {
    auto again = kelva::archive::cleanRel(path);
    if (!again.ok() || *again != path) std::abort();
    if (path.front() == '/' || path.rfind("../", 0) == 0 || path == "..") std::abort();
    if (digest.size() != 64) std::abort();
  }
  (void)kelva::archive::isDataFile(text);
  return 0;
}
