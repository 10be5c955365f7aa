// Text from a controller or the user: df output and host names.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/remote/format.h"
#include "internal/remote/host.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto avail = kelva::remote::AvailableBytes(text);
  // An accepted byte count must not be negative; only accepted counts are passed to FormatBytes.
  if (avail.ok() && *avail < 0) std::abort();
  if (avail.ok()) (void)kelva::remote::FormatBytes(*avail);
  auto host = kelva::remote::CanonicalHost(text);
  if (host.ok()) {
    // An accepted host must be non-empty and contain no whitespace; any refusal must carry exactly
    // kInvalidHost.
    if (host->empty() || host->find_first_of(" \t\r\n") != std::string::npos) std::abort();
  } else if (host.error().message() != kelva::remote::kInvalidHost) {
    std::abort();
  }
  return 0;
}
