// Controllers for tests of the App: probe results per host, a probe that can
// be held until the test releases it, a scan over a fixed host list (that may
// end with an error), an update that records when it ran and reports the
// events it is given, settings reads and TLS checks per host (held like
// probes) and health readings per host. Thread-safe.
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
  // What a settings read of the host gives after signing in (a host with a
  // password set by SetPassword signs in only with it); unknown hosts read
  // as "unreachable".
  void SetSettings(const std::string& host, model::ConfigStatus s);
  // The report a TLS check of the host gives; unknown hosts have no HTTPS.
  void SetTLS(const std::string& host, model::TLSReport r);
  // The error the scan ends with after probing its hosts.
  void SetScanError(base::Error err);
  // What an update reports (default: a "connect" event, then a success).
  void SetUpdateEvents(std::vector<model::Event> events);

  // While held, every probe, settings read and TLS check blocks after it has
  // started (see WaitProbing, which counts all three).
  void HoldProbes();
  void ReleaseProbes();
  // Blocks until `n` probes have started in total.
  void WaitProbing(int n);

  model::Device Probe(const std::string& host, const remote::Login& login) override;
  bool HasKELVAPage(const std::string& host) override;
  std::vector<discover::Prefix> LocalPrefixes() override;
  base::Error Scan(std::stop_token stop, const std::vector<discover::Prefix>& prefixes,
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
  configure::ControllerRead ReadSettings(const std::string& host, const remote::Login& login) override;
  model::TLSReport CheckTLS(const base::Context& ctx, const std::string& host) override;

  std::vector<ProbeCall> probes() const;
  std::vector<ProbeCall> reads() const;
  std::vector<std::string> tlsChecks() const;
  // Probes, reads and TLS checks still running when each update began.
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
  std::map<std::string, model::ConfigStatus> settings_;                     // guarded by mu_
  std::map<std::string, model::TLSReport> tls_;                             // guarded by mu_
  std::vector<ProbeCall> reads_;                                            // guarded by mu_
  std::vector<std::string> tlsChecks_;                                      // guarded by mu_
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
  base::Error scanError_;                                                   // guarded by mu_
  std::vector<model::Event> updateEvents_;                                  // guarded by mu_
  std::map<std::string, configure::ControllerHealth> health_;              // guarded by mu_
  std::vector<ProbeCall> healthReads_;                                      // guarded by mu_

  // Counts a call as started and running, and blocks while held; unlock
  // order is the caller's (lock held on entry and return).
  void StartAndHold(std::unique_lock<std::mutex>& lock);
};

}  // namespace kelva::app::testing
