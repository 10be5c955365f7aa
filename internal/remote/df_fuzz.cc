// libFuzzer target: df output and host text from outside.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/remote/format.h"
#include "internal/remote/host.h"

// Feeds the same arbitrary bytes to all three parsers; a trap turns a result that breaks a
// parser's promise into a crash that libFuzzer reports.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto avail = kelva::remote::AvailableBytes(text);
  // A parsed df figure must never be negative.
  if (avail.ok() && *avail < 0) __builtin_trap();
  auto host = kelva::remote::CanonicalHost(text);
  // A canonical host must be 1 to 253 bytes long.
  if (host.ok() && (host->empty() || host->size() > 253)) __builtin_trap();
  (void)kelva::remote::AllNumericName(text);
  return 0;
}
