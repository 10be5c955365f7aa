/*
 * PCReach forwards to tlsconf's scan and web wait for its host, adding port 443 or the https
 * scheme.
 */
#include "internal/configure/reach.h"

#include "internal/tlsconf/scan.h"
#include "internal/tlsconf/waitweb.h"

namespace kelva::configure {

model::TLSReport PCReach::Scan(const base::Context& ctx) {
  return tlsconf::Scan(ctx, Host + ":443", std::chrono::system_clock::now());
}

base::Error PCReach::WaitWeb(const base::Context& ctx, std::chrono::nanoseconds timeout) {
  return tlsconf::WaitWeb(ctx, "https://" + Host, timeout);
}

}  // namespace kelva::configure
