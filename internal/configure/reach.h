// What this PC can reach of a controller's web server, as configuration jobs
// see it: the TLS check and the wait for the web pages. PCReach is the real
// one; tests of the jobs fake Reach.
#pragma once

#include <chrono>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/model/config.h"

namespace kelva::configure {

class Reach {
 public:
  virtual ~Reach() = default;
  // The TLS check of the controller's port 443 (never fails; see
  // tlsconf::Scan).
  virtual model::TLSReport Scan(const base::Context& ctx) = 0;
  // No error once the web pages answered twice in a row within `timeout`
  // (see tlsconf::WaitWeb for the errors).
  virtual base::Error WaitWeb(const base::Context& ctx, std::chrono::nanoseconds timeout) = 0;
};

// Reach from this PC of one controller: Scan of Host + ":443" at the current
// time, WaitWeb of "https://" + Host. Thread-safe.
class PCReach : public Reach {
 public:
  explicit PCReach(std::string host) : Host(std::move(host)) {}
  model::TLSReport Scan(const base::Context& ctx) override;
  base::Error WaitWeb(const base::Context& ctx, std::chrono::nanoseconds timeout) override;

  std::string Host;  // canonical host name or IPv4 address
};

}  // namespace kelva::configure
