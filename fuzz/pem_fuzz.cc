// A certificate answer from a controller: PEM text with anything around and
// between the blocks, and DER bytes as a TLS server sends them.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/certs/certs.h"
#include "internal/certs/pem.h"

namespace {

void Check(const kelva::certs::Certificate& c) {
  kelva::model::CertSummary s = kelva::certs::Summarize(c, std::chrono::system_clock::now());
  if (s.SHA256.size() != 64) std::abort();
  if (s.KeyType != "RSA" && s.KeyType != "ECDSA" && s.KeyType != "Ed25519" && s.KeyType != "unknown") std::abort();
  if (s.KeyType == "unknown" && s.KeyBits != 0) std::abort();
  if (s.NotBefore.size() != 10 || s.NotAfter.size() != 10) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  kelva::certs::PemScanner scan(text);
  size_t last = 0;
  while (auto block = scan.Next()) {
    // Blocks come in order and lie inside the text.
    const char* begin = block->body.data();
    if (begin < text.data() || begin + block->body.size() > text.data() + text.size()) std::abort();
    if (size_t(begin - text.data()) < last) std::abort();
    last = size_t(begin - text.data()) + block->body.size();
    (void)kelva::certs::Decode(*block);
  }
  auto certs = kelva::certs::Certificates(text);
  if (certs.ok()) {
    if (certs->empty()) std::abort();
    for (const auto& c : *certs) Check(c);
  } else if (certs.error().message().empty()) {
    std::abort();
  }
  if (auto der = kelva::certs::ParseDER(std::string(text))) Check(*der);
  return 0;
}
