// SHA-256 and base64 over OpenSSL.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelva::base {

// The 32 raw bytes of the SHA-256 digest.
std::string Sha256(std::string_view data);
// Lower-case hex of the SHA-256 digest.
std::string Sha256Hex(std::string_view data);

// Incremental SHA-256 for streams.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void Update(std::string_view data);
  std::string FinishHex();

 private:
  void* ctx_;
};

// Standard base64 with padding; Base64Raw without.
std::string Base64(std::string_view data);
std::string Base64Raw(std::string_view data);
// Decodes standard base64 (padding optional); nullopt for malformed input.
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace kelva::base
