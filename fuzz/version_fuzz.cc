// config.php and AboutPage.php texts (split at the first NUL byte) given to
// the version reader: a version found is never empty of meaning, and one
// found in config.php wins whatever the version page says.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/version/version.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::size_t nul = in.find('\0');
  std::string_view config = in.substr(0, nul);
  std::string_view about = nul == std::string_view::npos ? std::string_view() : in.substr(nul + 1);
  const std::string v = kelva::version::FromPHP(config, about);
  const std::string from_config = kelva::version::FromPHP(config, "");
  if (!from_config.empty() && v != from_config) std::abort();
  if (v.find('\'') != std::string::npos) std::abort();
  return 0;
}
