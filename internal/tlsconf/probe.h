// One TLS handshake against a controller's HTTPS port, with OpenSSL or with
// GnuTLS (which still implements the 3DES suites that Debian's OpenSSL has
// dropped). Internal to the TLS check (scan.cc).
//
// Every call opens its own TCP connection and closes it before returning;
// nothing is shared between calls, so calls may run on any thread.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace kelva::tlsconf {

// Where to connect: a resolved address and the name to send as SNI (empty
// for an IP literal: SNI carries names only).
struct Target {
  sockaddr_storage addr{};
  socklen_t len = 0;
  std::string serverName;
};

struct Outcome {
  bool accepted = false;
  std::string suite;    // IANA name of the negotiated suite
  std::string certDER;  // the first certificate the server sent, when asked for
};

// The per-step limits of the check: each TCP connect and each handshake.
inline constexpr std::chrono::seconds kConnectLimit{5};
inline constexpr std::chrono::seconds kHandshakeLimit{5};

// A TCP connection to the target within `limit` (and the context), as a
// non-blocking socket; the caller closes it.
base::Expected<int> ConnectTCP(const base::Context& ctx, const Target& t, std::chrono::nanoseconds limit);

// A cipher suite the OpenSSL client implements for TLS 1.0-1.2.
struct Suite {
  std::string iana;     // TLS_RSA_WITH_AES_128_CBC_SHA
  std::string openssl;  // AES128-SHA
};

// The suites the protocol probes offer (DHE, PSK, SRP, anonymous and NULL
// suites left out), in OpenSSL's order of preference.
const std::vector<Suite>& OpenSSLPool();

// A handshake offering versions min..max (TLS1_VERSION ... TLS1_3_VERSION)
// and, below TLS 1.3, the given suites (OpenSSL names). Security level 0,
// no ALPN, legacy servers allowed, no verification of the certificate.
Outcome ProbeOpenSSL(const base::Context& ctx, const Target& t, int minVersion, int maxVersion,
                     const std::vector<std::string>& suites, bool wantCert);

// A handshake with GnuTLS, TLS 1.0-1.2, offering the 3DES-CBC suites with
// the given key exchanges (GnuTLS priority words: "RSA", "ECDHE-RSA",
// "ECDHE-ECDSA").
Outcome ProbeGnuTLS3DES(const base::Context& ctx, const Target& t, const std::vector<std::string>& kx);

}  // namespace kelva::tlsconf
