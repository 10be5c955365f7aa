// The certificate summary: the certificate a controller's web server
// presents, reduced to a CertSummary. Two readers use it: the settings
// reader (the PEM text the controller prints for its certificate file) and
// the TLS check (the DER certificate the server sends in the handshake).
//
// Only PEM blocks labelled exactly "CERTIFICATE" are read; every other block
// (the controller's certificate file also holds its private key) is passed
// over without being decoded or kept.
//
// The factory certificate (the one the controller maker installs on every
// unit, with the same private key everywhere) is recognised by its SHA-256
// fingerprint, a build setting (KELVA_FACTORY_CERT_SHA256).
//
// Pure; thread-safe.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/model/config.h"

namespace kelva::certs {

// One parsed X.509 certificate and the DER bytes it was parsed from.
// Cheap to copy (the parsed form is shared and never changed).
class Certificate {
 public:
  struct Parsed;
  Certificate(std::string der, std::shared_ptr<const Parsed> parsed);
  const std::string& DER() const { return der_; }
  const Parsed& parsed() const { return *parsed_; }

 private:
  std::string der_;
  std::shared_ptr<const Parsed> parsed_;
};

// The certificates of the PEM text in file order (callers use the first, the
// leaf). Blocks of other types are skipped, as is any text around blocks.
// The first CERTIFICATE block that does not parse ends the call with the
// parser's error ("x509: ..."); no certificate at all gives
// "no certificate found".
base::Expected<std::vector<Certificate>> Certificates(std::string_view pem);

// One DER certificate, as a TLS server sends it. Trailing bytes are an error.
base::Expected<Certificate> ParseDER(std::string der);

// The summary at time `now` (DaysLeft counts from it, rounded down: 12 hours
// after expiry gives -1, 23 hours before gives 0).
model::CertSummary Summarize(const Certificate& cert, std::chrono::system_clock::time_point now);

// SHA-256 of the DER encoding, 64 lower-case hexadecimal characters.
std::string Fingerprint(const Certificate& cert);

// Whether a fingerprint is in this build's factory certificate set.
bool IsFactory(std::string_view sha256);

}  // namespace kelva::certs
