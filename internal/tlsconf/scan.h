// The TLS check from this PC: what a controller's HTTPS port really accepts,
// one handshake per protocol version and one per family of weak suites.
//
// A TCP pre-check comes first; without an answer nothing else is tried.
// Then four single-version probes (TLS 1.0, 1.1, 1.2, 1.3, offering every
// suite of the pool) and three family probes (TLS 1.0-1.2 offering only the
// pool's suites of the family): "CBC cipher suites" (names containing
// "_CBC_"), "RSA key exchange" (names beginning "TLS_RSA_"), "3DES". 3DES is
// probed with GnuTLS; when OpenSSL refuses a family that also holds 3DES
// suites (CBC, RSA key exchange), GnuTLS is asked about that family's 3DES
// suites before the family counts as refused. The certificate comes from
// the first protocol probe that was accepted.
//
// Each probe has its own 5-second limit (connect and handshake together),
// within the caller's context; once the context has ended the report carries
// kCutShort instead of a guess at the probes that did not run. The probes run one after another on the
// calling thread. No certificate is verified: the check reports what the
// server accepts, whoever it is. Thread-safe (nothing is shared between
// calls).
#pragma once

#include <chrono>
#include <string>

#include "internal/base/context.h"
#include "internal/model/config.h"

namespace kelva::tlsconf {

inline constexpr char kNoHTTPS[] = "No HTTPS answer on port 443.";
// When the caller's context ends before every probe has run: the results
// gathered so far are kept, and none of the missing ones is reported as
// refused.
inline constexpr char kCutShort[] = "The TLS check was stopped before it finished; its results are incomplete.";

// Scans "host:port" (an IPv6 literal in square brackets). `now` is the time
// the certificate's days left count from. Never fails: with no TCP answer
// the report carries kNoHTTPS and null lists.
model::TLSReport Scan(const base::Context& ctx, const std::string& address,
                      std::chrono::system_clock::time_point now);

}  // namespace kelva::tlsconf
