// Tar bytes, gzipped here, given to the inspection: reaches the header
// walker, the path rule and the manifest checks without the fuzzer having to
// produce valid deflate data. Every accepted file path must be clean.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/archive/archive.h"
#include "internal/archive/testing/testutil.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > (1 << 20)) return 0;
  std::string_view tar(reinterpret_cast<const char*>(data), size);
  const std::string package = kelva::archive::testing::Gzip(tar);
  auto entries = kelva::archive::ReadEntries(package);
  if (entries.ok()) {
    for (const auto& e : *entries) {
      auto again = kelva::archive::cleanRel(e.path);
      if (!again.ok() || *again != e.path) std::abort();
      if (e.kind == kelva::archive::Entry::Kind::kFile && kelva::archive::isDataFile(e.path)) std::abort();
    }
  }
  (void)kelva::archive::Inspect(package);
  return 0;
}
