// libFuzzer target: known_hosts text as a user or another tool left it. The
// reader must refuse or accept without crashing, and lookups on what it
// accepted must be safe.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/remote/known_hosts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto file = kelva::remote::KnownHostsFile::Parse(text);
  if (!file.ok()) return 0;
  kelva::remote::HostKeyCheck check(*file);
  for (const auto& line : file->lines()) {
    (void)check.Check("10.0.0.1:22", line.Key);
    (void)check.Check("[ctl.plant]:2222", line.Key);
    (void)line.Key.Fingerprint();
  }
  (void)kelva::remote::NormalizeAddress(text.substr(0, 64));
  return 0;
}
