/*
 * Reads the signed release manifest from the downloads page. Fetch keeps at most kPageLimit bytes
 * of the page, decodes the configured public key and passes both to Parse. Parse finds the first
 * span tag with the expected id, decodes its base64 data-manifest and data-signature attributes,
 * checks the Ed25519 signature over the manifest bytes, and only then parses them as JSON. A
 * missing tag or attribute becomes a NoManifest error, so callers can tell it apart from an
 * unreadable or unsigned manifest.
 */
#include "internal/release/page.h"

#include <openssl/evp.h>
#include <re2/re2.h>

#include <memory>
#include <optional>

#include "internal/release/http.h"
#include "internal/release/version.h"

namespace kelva::release {
namespace {

const char kNoManifest[] = "the downloads page carries no release manifest";
const char kNoKey[] = "this build carries no usable release key";

base::Error NoManifestError() { return base::Error::With(kNoManifest, NoManifest{}); }

// The value of one standard base64 digit, from 0 to 63. Anything else, including '=' and the
// URL-safe '-' and '_', gives -1.
int Sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The value of one attribute in the opening tag; nullopt when it is missing
// or holds characters outside base64 and white space.
std::optional<std::string> attr(std::string_view tag, const RE2& pattern) {
  std::string value;
  if (!RE2::PartialMatch(tag, pattern, &value)) return std::nullopt;
  // The pattern admits no "&", so the value holds no character references
  // to decode.
  std::string compact;
  for (char c : value) {
    // White space is removed, so base64 that is wrapped over several lines still decodes.
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') compact.push_back(c);
  }
  return compact;
}

base::Expected<std::string> decodedAttr(std::string_view tag, const RE2& pattern) {
  std::optional<std::string> value = attr(tag, pattern);
  // A missing attribute counts as no manifest; an attribute whose base64 is bad counts as
  // unreadable.
  if (!value) return NoManifestError();
  base::Expected<std::string> bytes = DecodeBase64(*value);
  if (!bytes) return base::Error::Wrap("the release manifest is unreadable", bytes.error());
  return bytes;
}

}  // namespace

// Strict decoding: the length must be a multiple of 4, and '=' may appear only in the last two
// places of the final group, with no digit after it. Empty text decodes to empty output.
base::Expected<std::string> DecodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) return base::Error("base64 text of " + std::to_string(text.size()) + " characters");
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0 || (v[k] = Sextet(c)) < 0) {
        return base::Error("illegal base64 data at input byte " + std::to_string(i + k));
      }
    }
    // Packs the four 6-bit values into 24 bits, from which one to three bytes are taken depending
    // on the padding.
    const uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<char>(n >> 16));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xff));
    // Strict: the bits the padding leaves over must be zero.
    if ((pad == 1 && (n & 0xff) != 0) || (pad == 2 && (n & 0xffff) != 0)) {
      // Reports the position of the last data digit, whose unused low bits were not zero.
      return base::Error("illegal base64 data at input byte " + std::to_string(i + 4 - pad - 1));
    }
  }
  return out;
}

bool Verify(std::string_view key, std::string_view message, std::string_view signature) {
  // Ed25519 public keys are 32 bytes and signatures are 64 bytes; other sizes fail without calling
  // OpenSSL.
  if (key.size() != 32 || signature.size() != 64) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                                  key.size()),
      EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

base::Expected<model::Manifest> Parse(std::string_view page, std::string_view key) {
  // (?s) lets the tag span several lines. Only the first matching tag is used, and the attributes
  // are searched within that tag alone.
  static const RE2 kTag(R"re((?s)(<span[^>]*\bid="kelva-updater-latest"[^>]*>))re");
  static const RE2 kManifest(R"re(\bdata-manifest="([A-Za-z0-9+/=\s]*)")re");
  static const RE2 kSignature(R"re(\bdata-signature="([A-Za-z0-9+/=\s]*)")re");
  std::string tag;
  if (!RE2::PartialMatch(page, kTag, &tag)) return NoManifestError();
  base::Expected<std::string> manifest = decodedAttr(tag, kManifest);
  if (!manifest) return manifest.error();
  base::Expected<std::string> signature = decodedAttr(tag, kSignature);
  if (!signature) return signature.error();
  // The key is checked after the attributes, so a page without a manifest reports NoManifest even
  // when the key is bad.
  if (key.size() != 32) return base::Error(kNoKey);
  // The signature is checked before any JSON parsing, so unsigned bytes never reach the parser.
  if (!Verify(key, *manifest, *signature)) return base::Error("the release manifest is not signed by KELVA Systems");
  model::Manifest m;
  try {
    m = model::Json::parse(*manifest).get<model::Manifest>();
  } catch (const std::exception& e) {
    return base::Error(std::string("the release manifest is unreadable: ") + e.what());
  }
  if (!Parsable(m.Version)) return base::Error("the release manifest names no version");
  return m;
}

base::Expected<model::Manifest> Fetch(std::stop_token stop, std::chrono::steady_clock::time_point deadline,
                                      const std::string& page, const Settings& settings) {
  // The page has its own time limit, cut short by the caller's deadline when that comes sooner.
  const auto own = std::chrono::steady_clock::now() + kPageTimeout;
  std::string body;
  GetRequest request{
      .URL = page.empty() ? settings.DownloadsPage : page,
      .Deadline = own < deadline ? own : deadline,
      .Stop = stop,
      .ExtraCA = settings.ExtraCA,
      .Body = [&body](std::string_view piece) {
        // Keeps only what fits under the limit and returns false once it is full, which ends the
        // transfer without an error; the rest of the page is never read.
        const size_t room = kPageLimit - body.size();
        body.append(piece.substr(0, room));
        return body.size() < kPageLimit;
      },
  };
  base::Expected<GetAnswer> answer = Get(request);
  if (!answer) return answer.error();
  if (answer->Status != 200) return base::Error("the downloads page answered " + answer->StatusText);
  // The key is decoded only after a 200 answer, so a transport or status error is reported before
  // a bad key.
  base::Expected<std::string> key = DecodeBase64(settings.PublicKey);
  if (!key || key->size() != 32) return base::Error(kNoKey);
  return Parse(body, *key);
}

}  // namespace kelva::release
