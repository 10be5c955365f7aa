// Controllers for tests of the App: probe results per host, a probe that can
// be held until the test releases it, a scan over a fixed host list, an
// update that records when it ran and health readings per host. Thread-safe.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "app/core/controllers.h"

namespace kelva::app::testing {

class FakeControllers : public Controllers {
 public:
  struct ProbeCall {
    std::string host;
    std::string password;
    bool hasPassword = false;
    bool hasStore = false;
  };

  // The Device a probe of the host returns when no password answer is set;
  // unknown hosts probe as "unreachable".
  void SetDevice(const std::string& host, model::Device d);
  // With this password the host probes as `d`; other passwords give
  // "password_rejected" and no password gives "needs_password".
  void SetPassword(const std::string& host, const std::string& password, model::Device d);
  void SetPage(const std::string& host, bool hasPage);
  void SetPrefixes(std::vector<discover::Prefix> prefixes, std::vector<std::string> hosts);

  // While held, every probe blocks after it has started (see WaitProbing).
  void HoldProbes();
  void ReleaseProbes();
  // Blocks until `n` probes have started in total.
  void WaitProbing(int n);

  model::Device Probe(const std::string& host, const remote::Login& login) override;
  bool HasKELVAPage(const std::string& host) override;
  std::vector<discover::Prefix> LocalPrefixes() override;
  void Scan(std::stop_token stop, const std::vector<discover::Prefix>& prefixes,
            const discover::ProbeFunc& probe, const discover::ReportFunc& report) override;
  void RunUpdate(std::stop_token stop, const std::string& host, const std::string& archive,
                 const remote::Login& login,
                 const ProgressFunc& progress) override;
  // The health read of a host answers what SetHealth gave it (Host filled
  // in), else a sign-in failure "No response" / "unreachable".
  void SetHealth(const std::string& host, configure::ControllerHealth h);
  configure::ControllerHealth ReadHealth(const std::string& host, const remote::Login& login,
                                         std::chrono::system_clock::time_point now) override;
  std::vector<ProbeCall> healthReads() const;

  std::vector<ProbeCall> probes() const;
  // Probes still running when each update began.
  std::vector<int> probesRunningAtUpdate() const;
  std::vector<std::string> updates() const;
  int pageChecks() const;
  bool scanSawStop() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, model::Device> devices_;                            // guarded by mu_
  std::map<std::string, std::pair<std::string, model::Device>> passwords_;  // guarded by mu_
  std::map<std::string, bool> pages_;                                       // guarded by mu_
  std::vector<discover::Prefix> prefixes_;                                  // guarded by mu_
  std::vector<std::string> scanHosts_;                                      // guarded by mu_
  bool hold_ = false;                                                       // guarded by mu_
  int started_ = 0;                                                         // guarded by mu_
  int running_ = 0;                                                         // guarded by mu_
  std::vector<ProbeCall> probes_;                                           // guarded by mu_
  std::vector<int> runningAtUpdate_;                                        // guarded by mu_
  std::vector<std::string> updates_;                                        // guarded by mu_
  int pageChecks_ = 0;                                                      // guarded by mu_
  bool scanSawStop_ = false;                                                // guarded by mu_
  std::map<std::string, configure::ControllerHealth> health_;              // guarded by mu_
  std::vector<ProbeCall> healthReads_;                                      // guarded by mu_
};

}  // namespace kelva::app::testing
