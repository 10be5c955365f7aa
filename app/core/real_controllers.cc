/*
 * The real Controllers forward each call to its library function. Only RunUpdate, ReadSettings and
 * CheckTLS add anything of their own: building engine options, taking the current time, and
 * choosing the port.
 */
#include "app/core/real_controllers.h"

#include "internal/discover/page.h"
#include "internal/discover/scan.h"
#include "internal/engine/engine.h"
#include "internal/remote/probe.h"
#include "internal/tlsconf/scan.h"

namespace kelva::app {

model::Device RealControllers::Probe(const std::string& host, const remote::Login& login) {
  return remote::Probe(host, login);
}

bool RealControllers::HasKELVAPage(const std::string& host) { return discover::HasKELVAPage(host); }

std::vector<discover::Prefix> RealControllers::LocalPrefixes() { return discover::LocalPrefixes(); }

base::Error RealControllers::Scan(std::stop_token stop, const std::vector<discover::Prefix>& prefixes,
                                  const discover::ProbeFunc& probe, const discover::ReportFunc& report) {
  return discover::Scan(stop, prefixes, probe, report);
}

// The update's outcome reaches the caller only through the progress callback; the last event
// carries it.
void RealControllers::RunUpdate(std::stop_token stop, const std::string& host,
                                const std::string& archive, const remote::Login& login, const ProgressFunc& progress) {
  // Each argument is copied into engine::Options; OnProgress is the caller's callback, invoked for
  // every event.
  engine::Options opts;
  opts.Host = host;
  opts.Archive = archive;
  opts.Login = login;
  opts.OnProgress = progress;
  engine::Run(stop, opts);
}

configure::ControllerHealth RealControllers::ReadHealth(const std::string& host, const remote::Login& login,
                                                       std::chrono::system_clock::time_point now) {
  return configure::ReadControllerHealth(host, login, now);
}

configure::ControllerRead RealControllers::ReadSettings(const std::string& host, const remote::Login& login) {
  // Unlike ReadHealth, where the caller passes the time, this takes the wall-clock time itself at
  // the moment of the call.
  return configure::ReadController(host, login, std::chrono::system_clock::now());
}

model::TLSReport RealControllers::CheckTLS(const base::Context& ctx, const std::string& host) {
  return tlsconf::Scan(ctx, host + ":443", std::chrono::system_clock::now());
}

}  // namespace kelva::app
