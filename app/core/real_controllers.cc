#include "app/core/real_controllers.h"

#include "internal/discover/page.h"
#include "internal/discover/scan.h"
#include "internal/engine/engine.h"
#include "internal/remote/probe.h"

namespace kelva::app {

model::Device RealControllers::Probe(const std::string& host, const remote::Login& login) {
  return remote::Probe(host, login);
}

bool RealControllers::HasKELVAPage(const std::string& host) { return discover::HasKELVAPage(host); }

std::vector<discover::Prefix> RealControllers::LocalPrefixes() { return discover::LocalPrefixes(); }

void RealControllers::Scan(std::stop_token stop, const std::vector<discover::Prefix>& prefixes,
                           const discover::ProbeFunc& probe, const discover::ReportFunc& report) {
  discover::Scan(stop, prefixes, probe, report);
}

void RealControllers::RunUpdate(std::stop_token stop, const std::string& host,
                                const std::string& archive, const remote::Login& login, const ProgressFunc& progress) {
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

}  // namespace kelva::app
