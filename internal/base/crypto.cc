/*
 * Computes SHA-256 through OpenSSL's EVP interface, both in one shot and incrementally; hex output
 * comes from Hex in format.h. Base64 encoding and decoding are done by hand with the standard
 * alphabet. Sha256Stream keeps an EVP context behind a void pointer; it is created in the
 * constructor and freed in the destructor. Updates feed it in order, and FinishHex ends it.
 */
#include "internal/base/crypto.h"

#include <openssl/evp.h>

#include "internal/base/format.h"

namespace kelva::base {

std::string Sha256(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // md receives len bytes, which is 32 for SHA-256.
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), len);
}

std::string Sha256Hex(std::string_view data) { return Hex(Sha256(data)); }

// The context is held as void* and cast back on each use.
Sha256Stream::Sha256Stream() : ctx_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr);
}

Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256Stream::Update(std::string_view data) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size());
}

std::string Sha256Stream::FinishHex() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), md, &len);
  // The digest covers all Update data in order, so "a" then "bc" hashes like "abc".
  return Hex(std::string_view(reinterpret_cast<char*>(md), len));
}

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}  // namespace

std::string Base64(std::string_view data) {
  std::string out;
  // Every 3 input bytes become 4 characters, rounded up, so 4 bytes need 8.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  // Runs only over complete 3-byte groups; 0 to 2 bytes remain afterwards.
  for (; i + 2 < data.size(); i += 3) {
    const uint32_t v = (static_cast<unsigned char>(data[i]) << 16) |
                       (static_cast<unsigned char>(data[i + 1]) << 8) | static_cast<unsigned char>(data[i + 2]);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  // One leftover byte gives two characters plus "==", and two give three plus "=". For example,
  // "f" becomes "Zg==".
  if (i < data.size()) {
    uint32_t v = static_cast<unsigned char>(data[i]) << 16;
    if (i + 1 < data.size()) v |= static_cast<unsigned char>(data[i + 1]) << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(i + 1 < data.size() ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::string Base64Raw(std::string_view data) {
  std::string out = Base64(data);
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+') v = 62;
    else if (c == '/') v = 63;
    else return std::nullopt;
    // bits is below 8 again after each output byte, so the bits still needed always sit in the low
    // end of acc; older bits shifting out do no harm.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // A valid tail leaves 2 or 4 unused bits. Six left means a lone final character, as in "Z",
  // which cannot make a byte.
  if (bits >= 6) return std::nullopt;  // a dangling single character
  return out;
}

}  // namespace kelva::base
