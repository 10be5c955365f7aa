// known_hosts text: an error or lines that every lookup can walk.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/remote/known_hosts_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto file = kelva::remote::KnownHostsFile::Parse(text);
  if (!file.ok()) {
    // A rejected text must still name a line: its message has to begin with "known_hosts line ".
    if (file.error().message().rfind("known_hosts line ", 0) != 0) std::abort();
    return 0;
  }
  for (const char* host : {"10.213.0.11", "ctl1.plant", "[::1]"}) {
    // Each line returned for a host on port 22 must hold a key and have Mark None; Revoked is
    // called only to be walked.
    for (const auto* line : file->KeysFor(host, 22)) {
      if (line->Key.empty() || line->Mark != kelva::remote::KnownHostsFile::Marker::None) std::abort();
      (void)file->Revoked(line->Key);
    }
  }
  for (const auto& line : file->lines()) {
    // Every parsed pattern is matched against a non-22 port.
    for (const auto& p : line.Patterns) (void)kelva::remote::MatchPattern(p, "ctl1.plant", 2222);
  }
  return 0;
}
