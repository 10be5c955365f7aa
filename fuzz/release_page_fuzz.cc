// The release check's parsers of what a downloads page carries. The first
// byte picks the input's role: a page as it arrives (0), a manifest that the
// target signs with its own key so the JSON decoder is reached (1), base64
// text (2), or two versions separated by a zero byte (3).
#include <openssl/evp.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/base/crypto.h"
#include "internal/release/page.h"
#include "internal/release/version.h"

namespace {

struct Key {
  EVP_PKEY* pkey = nullptr;
  std::string pub;
  Key() {
    unsigned char seed[32];
    for (int i = 0; i < 32; ++i) seed[i] = static_cast<unsigned char>(i * 7 + 1);
    pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, sizeof seed);
    unsigned char raw[32];
    size_t len = sizeof raw;
    EVP_PKEY_get_raw_public_key(pkey, raw, &len);
    pub.assign(reinterpret_cast<char*>(raw), len);
  }
  std::string Sign(std::string_view m) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, pkey);
    unsigned char sig[64];
    size_t len = sizeof sig;
    EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(m.data()), m.size());
    EVP_MD_CTX_free(ctx);
    return std::string(reinterpret_cast<char*>(sig), len);
  }
};

void CheckAccepted(const kelva::base::Expected<kelva::model::Manifest>& m) {
  if (m.ok() && !kelva::release::Parsable(m->Version)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Key key;
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      CheckAccepted(kelva::release::Parse(in, key.pub));
      break;
    case 1: {
      std::string page = "<span id=\"kelva-updater-latest\" data-manifest=\"" + kelva::base::Base64(in) +
                         "\" data-signature=\"" + kelva::base::Base64(key.Sign(in)) + "\">";
      CheckAccepted(kelva::release::Parse(page, key.pub));
      break;
    }
    case 2: {
      // Strict base64 accepts only the canonical text of what it decodes.
      auto bytes = kelva::release::DecodeBase64(in);
      if (bytes.ok() && kelva::base::Base64(*bytes) != in) std::abort();
      break;
    }
    case 3: {
      size_t zero = in.find('\0');
      std::string_view a = in.substr(0, zero), b = zero == std::string_view::npos ? "" : in.substr(zero + 1);
      if (kelva::release::Compare(a, b) != -kelva::release::Compare(b, a)) std::abort();
      if (kelva::release::Compare(a, a) != 0) std::abort();
      break;
    }
  }
  return 0;
}
