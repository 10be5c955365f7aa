/*
 * Test fixtures for the release code: a per-test Ed25519 key signs a manifest's JSON, and Page
 * embeds that JSON and the signature as base64 attributes of a downloads page. TempDir gives each
 * test a fresh folder that is deleted with it. TestSystem forwards to the real System but reports
 * a chosen path as the running executable, refuses writes into one folder, fails the removals or
 * renames a hook selects, and records each program started.
 */
#include "internal/release/testing.h"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "internal/base/crypto.h"

namespace kelva::release::testing {
namespace fs = std::filesystem;

// Generates a fresh key pair each time, so a signature from one TestKey does not verify against
// another's public key; the raw public key is copied out once for Public().
TestKey::TestKey() {
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  EVP_PKEY_keygen_init(ctx);
  EVP_PKEY_keygen(ctx, &key);
  EVP_PKEY_CTX_free(ctx);
  pkey_ = key;
  unsigned char raw[32];
  size_t len = sizeof raw;
  EVP_PKEY_get_raw_public_key(key, raw, &len);
  public_.assign(reinterpret_cast<char*>(raw), len);
}

TestKey::~TestKey() { EVP_PKEY_free(static_cast<EVP_PKEY*>(pkey_)); }

std::string TestKey::Sign(const std::string& message) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Ed25519 signs the message itself, so no digest is passed to the init call.
  EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(pkey_));
  unsigned char sig[64];
  size_t len = sizeof sig;
  EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size());
  EVP_MD_CTX_free(ctx);
  return std::string(reinterpret_cast<char*>(sig), len);
}

namespace {
std::string Wrapped(const std::string& b64) {
  std::string out;
  // Cuts the base64 into 40-character pieces, each on a new line indented eight spaces; 90
  // characters become lines of 40, 40 and 10.
  for (size_t i = 0; i < b64.size(); i += 40) out += "\n        " + b64.substr(i, 40);
  return out + "\n      ";
}
}  // namespace

std::string Page(const std::string& manifest, const std::string& signature, bool wrap) {
  std::string m = base::Base64(manifest), s = base::Base64(signature);
  if (wrap) {
    m = Wrapped(m);
    s = Wrapped(s);
  }
  return "<!doctype html>\n<html><body>\n<h1>Downloads</h1>\n<span class=\"release\"\n      id=\"kelva-updater-latest\"\n"
         "      data-manifest=\"" + m + "\"\n      data-signature=\"" + s + "\">KELVA Updater</span>\n</body></html>\n";
}

// Signs exactly the serialized bytes that go onto the page, so decoding data-manifest yields the
// signed text.
std::string SignedPage(const TestKey& key, const model::Manifest& m) {
  std::string json = model::Json(m).dump();
  return Page(json, key.Sign(json));
}

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "kelva-release-test-XXXXXX").string();
  char* made = ::mkdtemp(tmpl.data());
  path_ = made != nullptr ? made : tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // A test may have made a folder read-only.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  // Errors go into ec, so the destructor never throws, even when the folder is already gone.
  fs::remove_all(path_, ec);
}

void WriteFile(const std::string& path, const std::string& data, int mode) {
  // The unnamed stream is flushed and closed at the end of this statement, before chmod sets the
  // mode.
  std::ofstream(path, std::ios::binary) << data;
  ::chmod(path.c_str(), static_cast<mode_t>(mode));
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // If the folder cannot be read, ec is set and the loop runs zero times, giving an empty list.
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

base::Error TestSystem::Remove(const std::string& path) {
  if (failRemove && failRemove(path)) return base::Error("remove " + path + ": injected failure");
  return real().Remove(path);
}

base::Error TestSystem::Rename(const std::string& from, const std::string& to) {
  // The read-only check comes before the hook, so it decides even when failRename would also fire;
  // it compares DirOf(to) with readOnly as text.
  if (!readOnly.empty() && DirOf(to) == readOnly) return base::Error("rename: read-only folder");
  if (failRename && failRename(from)) return base::Error("rename " + from + ": injected failure");
  return real().Rename(from, to);
}

base::Expected<std::unique_ptr<WritableFile>> TestSystem::CreateTemp(const std::string& dir,
                                                                     const std::string& prefix,
                                                                     const std::string& suffix) {
  if (!readOnly.empty() && dir == readOnly) return base::Error("create in " + dir + ": read-only folder");
  return real().CreateTemp(dir, prefix, suffix);
}

base::Expected<std::unique_ptr<Child>> TestSystem::Start(const std::string& program) {
  // Recorded before delegating, so started lists every attempt, including one the real system
  // rejects.
  started.push_back(program);
  return real().Start(program);
}

}  // namespace kelva::release::testing
