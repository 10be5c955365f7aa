// Any bytes given to the package inspection: an error or an Info, never a
// crash; an accepted package's entries read back the same way.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/archive/archive.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto info = kelva::archive::Inspect(bytes);
  if (info.ok()) {
    if (info->Version.empty() || info->Files.empty()) std::abort();
    if (!kelva::archive::ReadEntries(bytes).ok()) std::abort();
  } else if (info.error().message().empty()) {
    std::abort();
  }
  return 0;
}
