// The Controllers the programs use: the probe and connections of package
// remote, discovery's networks, scan and page check, the update engine, the
// settings reader, the TLS check and the health reader of package configure.
#pragma once

#include "app/core/controllers.h"

namespace kelva::app {

class RealControllers : public Controllers {
 public:
  model::Device Probe(const std::string& host, const remote::Login& login) override;
  bool HasKELVAPage(const std::string& host) override;
  std::vector<discover::Prefix> LocalPrefixes() override;
  base::Error Scan(std::stop_token stop, const std::vector<discover::Prefix>& prefixes,
            const discover::ProbeFunc& probe, const discover::ReportFunc& report) override;
  void RunUpdate(std::stop_token stop, const std::string& host, const std::string& archive,
                 const remote::Login& login,
                 const ProgressFunc& progress) override;
  configure::ControllerHealth ReadHealth(const std::string& host, const remote::Login& login,
                                         std::chrono::system_clock::time_point now) override;
  configure::ControllerRead ReadSettings(const std::string& host, const remote::Login& login) override;
  model::TLSReport CheckTLS(const base::Context& ctx, const std::string& host) override;
};

}  // namespace kelva::app
