/*
 * Turns certificates from PEM text or raw DER into summaries using OpenSSL. Certificates walks PEM
 * blocks with PemScanner, decodes each CERTIFICATE block and hands it to ParseDER. ParseDER keeps
 * the DER bytes together with a shared Parsed that owns the X509 and its validity times, already
 * converted. Summarize reads names, signature algorithm, key and alternative names from that X509
 * and checks the fingerprint against the build's factory list. After OpenSSL calls that may fail,
 * the helpers empty the thread's error queue so no stale error reaches a later OpenSSL reason.
 */
#include "internal/certs/certs.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <ctime>

#include "internal/base/crypto.h"
#include "internal/base/format.h"
#include "internal/certs/pem.h"

#ifndef KELVA_FACTORY_CERT_SHA256
#error "KELVA_FACTORY_CERT_SHA256 must be set by the build"
#endif

namespace kelva::certs {

// Owns the X509. The destructor frees it, so any return after x is assigned releases it with the
// last shared reference.
struct Certificate::Parsed {
  X509* x = nullptr;
  // Set once by ToEpoch during parsing, so Summarize never converts ASN.1 times again.
  int64_t notBefore = 0, notAfter = 0;  // seconds since the epoch, UTC
  std::string notBeforeDate, notAfterDate;
  ~Parsed() { X509_free(x); }
};

Certificate::Certificate(std::string der, std::shared_ptr<const Parsed> parsed)
    : der_(std::move(der)), parsed_(std::move(parsed)) {}

namespace {

// The reason of the newest OpenSSL error on this thread, and an empty queue.
std::string OpenSSLReason() {
  unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return "";
  const char* reason = ERR_reason_error_string(code);
  // A code that OpenSSL has no text for is reported by its number.
  return reason ? reason : "error " + std::to_string(code);
}

// Converts to broken-down UTC time, then to epoch seconds with timegm, which reads the fields as
// UTC. It fails on a null time or a time OpenSSL cannot convert.
bool ToEpoch(const ASN1_TIME* t, int64_t* epoch, std::string* date) {
  struct tm tm {};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return false;
  *epoch = int64_t(timegm(&tm));
  char buf[32];
  // tm_year counts from 1900 and tm_mon from zero, so both are shifted to give YYYY-MM-DD.
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  *date = buf;
  return true;
}

std::string NameText(const X509_NAME* name) {
  if (name == nullptr) return "";
  // The common name when there is one ...
  int idx = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (idx >= 0) {
    const ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, idx));
    unsigned char* utf8 = nullptr;
    // The UTF-8 copy is allocated by OpenSSL and freed on both paths. An empty or failed
    // conversion falls through to the full name.
    int n = ASN1_STRING_to_UTF8(&utf8, s);
    if (n > 0) {
      std::string cn(reinterpret_cast<char*>(utf8), size_t(n));
      OPENSSL_free(utf8);
      return cn;
    }
    OPENSSL_free(utf8);
    ERR_clear_error();
  }
  // ... else the whole name as a distinguished-name string, UTF-8 kept.
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr) return "";
  // With the RFC 2253 flags the entries print last to first, so a subject given as C then O reads
  // "O=...,C=...". Dropping ESC_MSB keeps non-ASCII bytes instead of escaping them.
  X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string out = len > 0 ? std::string(data, size_t(len)) : std::string();
  BIO_free(bio);
  ERR_clear_error();
  return out;
}

// Only these three digests are named for RSA-PSS; an empty result sends the caller to the dotted
// identifier.
std::string HashName(int md) {
  switch (md) {
    case NID_sha256: return "SHA256";
    case NID_sha384: return "SHA384";
    case NID_sha512: return "SHA512";
    default: return "";
  }
}

// The signature algorithm's name; one outside the list is named by its
// object identifier in dotted decimal.
std::string SignatureName(X509* x) {
  switch (X509_get_signature_nid(x)) {
    case NID_md5WithRSAEncryption: return "MD5-RSA";
    case NID_sha1WithRSAEncryption: return "SHA1-RSA";
    case NID_sha256WithRSAEncryption: return "SHA256-RSA";
    case NID_sha384WithRSAEncryption: return "SHA384-RSA";
    case NID_sha512WithRSAEncryption: return "SHA512-RSA";
    case NID_dsaWithSHA1: return "DSA-SHA1";
    case NID_dsa_with_SHA256: return "DSA-SHA256";
    case NID_ecdsa_with_SHA1: return "ECDSA-SHA1";
    case NID_ecdsa_with_SHA256: return "ECDSA-SHA256";
    case NID_ecdsa_with_SHA384: return "ECDSA-SHA384";
    case NID_ecdsa_with_SHA512: return "ECDSA-SHA512";
    case NID_ED25519: return "Ed25519";
    // The PSS identifier alone does not carry the digest, so the digest's NID is read from the
    // signature parameters.
    case NID_rsassaPss: {
      int md = NID_undef;
      if (X509_get_signature_info(x, &md, nullptr, nullptr, nullptr) == 1) {
        std::string h = HashName(md);
        if (!h.empty()) return h + "-RSAPSS";
      }
      ERR_clear_error();
      break;
    }
    default: break;
  }
  const ASN1_BIT_STRING* sig = nullptr;
  const X509_ALGOR* alg = nullptr;
  X509_get0_signature(&sig, &alg, x);
  const ASN1_OBJECT* obj = nullptr;
  if (alg != nullptr) X509_ALGOR_get0(&obj, nullptr, nullptr, alg);
  char buf[128] = "";
  // With no_name set to 1, OBJ_obj2txt always writes the numeric form. The buffer stays empty when
  // there is no algorithm object.
  if (obj != nullptr) OBJ_obj2txt(buf, sizeof buf, obj, 1);
  return buf;
}

void Key(X509* x, model::CertSummary& s) {
  // These defaults are what a missing or unrecognised public key leaves in the summary.
  s.KeyType = "unknown";
  s.KeyBits = 0;
  EVP_PKEY* key = X509_get0_pubkey(x);
  ERR_clear_error();
  if (key == nullptr) return;
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA:
      s.KeyType = "RSA";
      s.KeyBits = EVP_PKEY_get_bits(key);
      break;
    case EVP_PKEY_EC:
      s.KeyType = "ECDSA";
      s.KeyBits = EVP_PKEY_get_bits(key);
      break;
    case EVP_PKEY_ED25519:
      s.KeyType = "Ed25519";
      // An Ed25519 key is reported with a fixed size instead of querying the key.
      s.KeyBits = 256;
      break;
    default: break;
  }
}

void AltNames(X509* x, std::vector<std::string>& out) {
  // The decoded extension is a new stack that this function frees at the end. A missing extension
  // returns with nothing added.
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
  ERR_clear_error();
  if (names == nullptr) return;
  const int n = sk_GENERAL_NAME_num(names);
  for (int i = 0; i < n; ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
    if (g->type != GEN_DNS) continue;
    const ASN1_IA5STRING* s = g->d.dNSName;
    out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), size_t(ASN1_STRING_length(s)));
  }
  // A second pass puts every IP address after every DNS name, each group in extension order. An
  // address that is neither 4 nor 16 bytes long is skipped.
  for (int i = 0; i < n; ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
    if (g->type != GEN_IPADD) continue;
    const ASN1_OCTET_STRING* ip = g->d.iPAddress;
    const int len = ASN1_STRING_length(ip);
    char buf[INET6_ADDRSTRLEN] = "";
    if (len == 4 && inet_ntop(AF_INET, ASN1_STRING_get0_data(ip), buf, sizeof buf)) out.emplace_back(buf);
    if (len == 16 && inet_ntop(AF_INET6, ASN1_STRING_get0_data(ip), buf, sizeof buf)) out.emplace_back(buf);
  }
  GENERAL_NAMES_free(names);
}

// C++ division truncates toward zero, so the quotient is lowered when there is a remainder and the
// signs differ. For example, -1 / 86400 gives 0 and becomes -1.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Whole days from now to the end, rounded down.
int DaysLeft(int64_t notAfter, std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  const auto since = now.time_since_epoch();
  const int64_t nowSec = duration_cast<seconds>(floor<seconds>(since)).count();
  // A fraction of a second past nowSec makes the true span slightly less than diff. For example,
  // half a second after expiry gives diff 0 and days 0, and the fraction lowers that to -1. At
  // exactly one day before, diff is 86400, giving 1.
  const bool fraction = floor<seconds>(since) != since;
  const int64_t diff = notAfter - nowSec;  // whole seconds; the true span is diff minus the fraction
  int64_t days = FloorDiv(diff, 86400);
  if (fraction && diff - days * 86400 == 0) --days;
  // A time far enough from expiry to overflow int is clamped to the int range.
  if (days > INT32_MAX) return INT32_MAX;
  if (days < INT32_MIN) return INT32_MIN;
  return int(days);
}

}  // namespace

base::Expected<Certificate> ParseDER(std::string der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* end = p + der.size();
  // d2i_X509 takes the length as a long, and this limit keeps the size within range.
  if (der.size() > size_t(INT32_MAX)) return base::Error("x509: certificate too large");
  // d2i_X509 moves p past the bytes it consumed, so p != end below means bytes were left over.
  X509* x = d2i_X509(nullptr, &p, long(der.size()));
  if (x == nullptr) {
    std::string reason = OpenSSLReason();
    return base::Error("x509: malformed certificate" + (reason.empty() ? "" : ": " + reason));
  }
  auto parsed = std::make_shared<Certificate::Parsed>();
  parsed->x = x;
  // parsed already owns x, so this early return frees it.
  if (p != end) return base::Error("x509: trailing data");
  if (!ToEpoch(X509_get0_notBefore(x), &parsed->notBefore, &parsed->notBeforeDate) ||
      !ToEpoch(X509_get0_notAfter(x), &parsed->notAfter, &parsed->notAfterDate)) {
    ERR_clear_error();
    return base::Error("x509: malformed validity");
  }
  ERR_clear_error();
  return Certificate(std::move(der), std::move(parsed));
}

// Blocks are handled in file order, and the first CERTIFICATE block that fails discards every
// certificate read before it.
base::Expected<std::vector<Certificate>> Certificates(std::string_view pem) {
  std::vector<Certificate> out;
  PemScanner scan(pem);
  while (std::optional<PemBlock> block = scan.Next()) {
    if (block->type != "CERTIFICATE") continue;
    std::optional<std::string> der = Decode(*block);
    // The scanner already passes over blocks whose body is not valid base64, so this error comes
    // only when the decode itself fails.
    if (!der) return base::Error("x509: malformed certificate: not base64");
    base::Expected<Certificate> cert = ParseDER(std::move(*der));
    if (!cert) return cert.error();
    out.push_back(std::move(*cert));
  }
  if (out.empty()) return base::Error("no certificate found");
  return out;
}

std::string Fingerprint(const Certificate& cert) { return base::Sha256Hex(cert.DER()); }

bool IsFactory(std::string_view sha256) {
  // The list is split at each ','. Empty pieces are skipped, so an empty fingerprint never
  // matches, and the comparison is exact and case-sensitive.
  std::string_view set = KELVA_FACTORY_CERT_SHA256;  // fingerprints separated by ','
  while (!set.empty()) {
    size_t semi = set.find(',');
    std::string_view one = set.substr(0, semi);
    if (!one.empty() && one == sha256) return true;
    if (semi == std::string_view::npos) break;
    set.remove_prefix(semi + 1);
  }
  return false;
}

model::CertSummary Summarize(const Certificate& cert, std::chrono::system_clock::time_point now) {
  const Certificate::Parsed& p = cert.parsed();
  X509* x = p.x;
  model::CertSummary s;
  s.Subject = NameText(X509_get_subject_name(x));
  s.Issuer = NameText(X509_get_issuer_name(x));
  s.Signature = SignatureName(x);
  s.NotBefore = p.notBeforeDate;
  s.NotAfter = p.notAfterDate;
  s.DaysLeft = DaysLeft(p.notAfter, now);
  const unsigned char *issuer = nullptr, *subject = nullptr;
  size_t issuerLen = 0, subjectLen = 0;
  // Self-signed means the issuer and subject encodings are equal byte for byte, not that their
  // printed text matches. If either encoding cannot be read, SelfSigned keeps the value
  // CertSummary gives it.
  if (X509_NAME_get0_der(X509_get_issuer_name(x), &issuer, &issuerLen) == 1 &&
      X509_NAME_get0_der(X509_get_subject_name(x), &subject, &subjectLen) == 1) {
    s.SelfSigned = issuerLen == subjectLen && std::equal(issuer, issuer + issuerLen, subject);
  }
  s.SHA256 = Fingerprint(cert);
  s.Factory = IsFactory(s.SHA256);
  AltNames(x, s.Names);
  Key(x, s);
  ERR_clear_error();
  return s;
}

}  // namespace kelva::certs
