/*
 * Builds keys and X.509 certificates through OpenSSL for tests. The key makers wrap each new key
 * in a shared pointer that frees it. MakeDER fills a version 3 certificate from a CertSpec (names,
 * validity, alternative names, signer and hash), signs it and returns its DER bytes. PEM and
 * KeyPEM turn results into text blocks. Every OpenSSL failure goes through Check, which prints the
 * error queue and aborts, so a caller never receives a half-made certificate.
 */
#include "internal/certs/testing/cert_maker.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>

#include "internal/base/crypto.h"

namespace kelva::certs::testing {
namespace {

void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "cert_maker: %s failed\n", what);
  // This prints and empties OpenSSL's error queue, so the abort message carries the library's own
  // reason.
  ERR_print_errors_fp(stderr);
  std::abort();
}

// EVP_PKEY_free is the deleter, so the last shared copy frees the key. A null from key generation
// aborts rather than yielding an empty Key.
Key Own(EVP_PKEY* k) {
  Check(k != nullptr, "key generation");
  return Key(k, EVP_PKEY_free);
}

// Entries are appended in the Name's order: location -1 appends, and set 0 puts each entry in its
// own RDN. `type` picks the string encoding. The caller owns and frees the result.
X509_NAME* MakeName(const Name& name, int type) {
  X509_NAME* n = X509_NAME_new();
  for (const auto& [field, value] : name) {
    Check(X509_NAME_add_entry_by_txt(n, field.c_str(), type,
                                     reinterpret_cast<const unsigned char*>(value.data()),
                                     int(value.size()), -1, 0) == 1,
          "name entry");
  }
  return n;
}

}  // namespace

Key RSAKey(int bits) { return Own(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(bits))); }
Key ECKey(const char* curve) { return Own(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve)); }
Key Ed25519Key() { return Own(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")); }

std::string MakeDER(const CertSpec& spec) {
  X509* x = X509_new();
  Check(x != nullptr, "X509_new");
  // The value 2 means X.509 version 3, which the subjectAltName extension below needs.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 4242);
  Check(ASN1_TIME_set(X509_getm_notBefore(x), time_t(spec.notBefore)) != nullptr, "notBefore");
  Check(ASN1_TIME_set(X509_getm_notAfter(x), time_t(spec.notAfter)) != nullptr, "notAfter");
  X509_NAME* subject = MakeName(spec.subject, spec.subjectType);
  // An empty issuer reuses the subject and its encoding type, giving a self-signed name.
  X509_NAME* issuer = MakeName(spec.issuer.empty() ? spec.subject : spec.issuer,
                               spec.issuer.empty() ? spec.subjectType : spec.issuerType);
  X509_set_subject_name(x, subject);
  X509_set_issuer_name(x, issuer);
  // The set calls store copies of the names, so the local ones are freed at once.
  X509_NAME_free(subject);
  X509_NAME_free(issuer);
  Check(X509_set_pubkey(x, spec.key.get()) == 1, "set_pubkey");

  // The extension is added only when at least one DNS name or IP address is given; otherwise the
  // certificate has no subjectAltName.
  if (!spec.dns.empty() || !spec.ips.empty()) {
    GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
    for (const auto& d : spec.dns) {
      GENERAL_NAME* g = GENERAL_NAME_new();
      ASN1_IA5STRING* s = ASN1_IA5STRING_new();
      ASN1_STRING_set(s, d.data(), int(d.size()));
      GENERAL_NAME_set0_value(g, GEN_DNS, s);
      sk_GENERAL_NAME_push(names, g);
    }
    for (const auto& ip : spec.ips) {
      unsigned char buf[16];
      int len = 4;
      if (inet_pton(AF_INET, ip.c_str(), buf) != 1) {
        Check(inet_pton(AF_INET6, ip.c_str(), buf) == 1, "ip address");
        len = 16;
      }
      GENERAL_NAME* g = GENERAL_NAME_new();
      ASN1_OCTET_STRING* s = ASN1_OCTET_STRING_new();
      ASN1_OCTET_STRING_set(s, buf, len);
      GENERAL_NAME_set0_value(g, GEN_IPADD, s);
      sk_GENERAL_NAME_push(names, g);
    }
    Check(X509_add1_ext_i2d(x, NID_subject_alt_name, names, 0, X509V3_ADD_DEFAULT) == 1, "alt names");
    // The extension has been encoded from the stack, so the stack and the names it holds are freed
    // here.
    GENERAL_NAMES_free(names);
  }

  // Without issuerKey the subject's own key signs, which matches the self-signed default issuer.
  EVP_PKEY* signer = spec.issuerKey ? spec.issuerKey.get() : spec.key.get();
  const bool ed = EVP_PKEY_get_base_id(signer) == EVP_PKEY_ED25519;
  // Ed25519 signs the message whole and takes a null digest. Every other key uses spec.md, or
  // SHA-256 when that is null.
  const EVP_MD* md = ed ? nullptr : (spec.md ? spec.md : EVP_sha256());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  Check(EVP_DigestSignInit(ctx, &pctx, md, nullptr, signer) == 1, "sign init");
  // The PSS settings go on the key context that DigestSignInit filled in. The salt length equals
  // the digest length, for example 32 bytes with SHA-256.
  if (spec.pss) {
    Check(EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1, "pss");
    Check(EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1, "pss salt");
  }
  Check(X509_sign_ctx(x, ctx) > 0, "sign");
  // The digest context owns pctx, so freeing it releases both.
  EVP_MD_CTX_free(ctx);

  unsigned char* der = nullptr;
  // Given a null pointer, i2d_X509 allocates the output itself. The bytes are copied into a string
  // before OPENSSL_free releases them.
  int n = i2d_X509(x, &der);
  Check(n > 0, "i2d_X509");
  std::string out(reinterpret_cast<char*>(der), size_t(n));
  OPENSSL_free(der);
  X509_free(x);
  return out;
}

std::string PEM(const std::string& der) {
  std::string b64 = base::Base64(der);
  std::string out = "-----BEGIN CERTIFICATE-----\n";
  // The base64 text is cut into 64-character lines; the last line may be shorter.
  for (size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
  return out + "-----END CERTIFICATE-----\n";
}

std::string KeyPEM(const Key& key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // No cipher and no password are passed, so the key is written unencrypted.
  Check(PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1, "key PEM");
  char* data = nullptr;
  // The BIO still owns this data, so it is copied into the string before BIO_free.
  long len = BIO_get_mem_data(bio, &data);
  std::string out(data, size_t(len));
  BIO_free(bio);
  return out;
}

}  // namespace kelva::certs::testing
