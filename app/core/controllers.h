// The App's edge to controllers and the network: probing a controller,
// checking its main page, listing local networks, scanning them, running
// the web update, reading a controller's settings, checking its TLS and reading the runtime's
// health. RealControllers (real_controllers.h) is the one the
// programs use; tests of the App pass a fake.
//
// Threading: every method may be called from any thread, also concurrently.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "internal/archive/archive.h"
#include "internal/configure/health_ssh.h"
#include "internal/base/context.h"
#include "internal/configure/settings.h"
#include "internal/discover/prefix.h"
#include "internal/discover/scan.h"
#include "internal/model/model.h"
#include "internal/remote/client.h"

namespace kelva::app {

using ProgressFunc = std::function<void(const model::Event&)>;

class Controllers {
 public:
  virtual ~Controllers() = default;
  // Signs in to a canonical host and reads what it is (never fails; every
  // outcome is a Device status).
  virtual model::Device Probe(const std::string& host, const remote::Login& login) = 0;
  // Whether the host serves the KELVA main menu page.
  virtual bool HasKELVAPage(const std::string& host) = 0;
  virtual std::vector<discover::Prefix> LocalPrefixes() = 0;
  // Runs the two-stage scan; returns when it is over (see discover::Scan),
  // with an error when it could not run to its end.
  virtual base::Error Scan(std::stop_token stop, const std::vector<discover::Prefix>& prefixes,
                    const discover::ProbeFunc& probe, const discover::ReportFunc& report) = 0;
  // Installs the web package on a canonical host, reporting every event; the
  // last one carries the outcome. Never fails otherwise.
  virtual void RunUpdate(std::stop_token stop, const std::string& host, const std::string& archive,
                         const remote::Login& login,
                         const ProgressFunc& progress) = 0;
  // Signs in to a canonical host and reads its runtime health at the PC's
  // time `now` (configure::ReadControllerHealth; never fails).
  virtual configure::ControllerHealth ReadHealth(const std::string& host, const remote::Login& login,
                                                 std::chrono::system_clock::time_point now) = 0;
  // Signs in to a canonical host and reads its web server, TLS and SSH
  // settings (configure::ReadController). Never fails otherwise.
  virtual configure::ControllerRead ReadSettings(const std::string& host, const remote::Login& login) = 0;
  // The TLS check of a canonical host's port 443 within the context
  // (tlsconf::Scan). Never fails.
  virtual model::TLSReport CheckTLS(const base::Context& ctx, const std::string& host) = 0;
};

}  // namespace kelva::app
