// Certificates made on the fly for tests: any key type, names, validity,
// alternative names, signature hash and issuer, as DER or PEM. Aborts the
// test program on an OpenSSL failure (a broken test set-up, not a result).
#pragma once

#include <openssl/asn1.h>
#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kelva::certs::testing {

using Key = std::shared_ptr<EVP_PKEY>;
Key RSAKey(int bits);
Key ECKey(const char* curve);  // "P-256", "P-384", "P-521"
Key Ed25519Key();

using Name = std::vector<std::pair<std::string, std::string>>;  // {"O", "KELVA"}, {"CN", "x"}

struct CertSpec {
  Key key;                     // the subject's key
  Name subject = {{"CN", "controller"}};
  Name issuer;                 // empty: the subject (self-signed)
  Key issuerKey;               // null: `key` signs
  int64_t notBefore = 1700000000;
  int64_t notAfter = 1900000000;  // seconds since the epoch
  std::vector<std::string> dns, ips;
  const EVP_MD* md = nullptr;  // null: SHA-256 (none for Ed25519)
  bool pss = false;            // RSASSA-PSS signature
  int subjectType = MBSTRING_UTF8;  // V_ASN1_PRINTABLESTRING forces that encoding
  int issuerType = MBSTRING_UTF8;
};

std::string MakeDER(const CertSpec& spec);
std::string PEM(const std::string& der);    // a CERTIFICATE block
std::string KeyPEM(const Key& key);         // a PRIVATE KEY block

}  // namespace kelva::certs::testing
