/*
 * A scripted, thread-safe fake of Controllers for the App's tests. Setters script replies per
 * host, and each call records its arguments in lists that the accessors return as copies. Every
 * field sits under one mutex. HoldProbes makes Probe, ReadSettings and CheckTLS block after they
 * start until ReleaseProbes. WaitProbing lets a test wait until a given number of those calls have
 * begun, so the expected order is hold, start the calls, wait, then release.
 */
#include "app/core/testing/fake_controllers.h"

namespace kelva::app::testing {

// The reply for a host that has no scripted password.
void FakeControllers::SetDevice(const std::string& host, model::Device d) {
  std::lock_guard lock(mu_);
  devices_[host] = std::move(d);
}

// A password entry wins over SetDevice for the same host in Probe. ReadSettings also checks it.
void FakeControllers::SetPassword(const std::string& host, const std::string& password,
                                  model::Device d) {
  std::lock_guard lock(mu_);
  passwords_[host] = {password, std::move(d)};
}

void FakeControllers::SetPage(const std::string& host, bool hasPage) {
  std::lock_guard lock(mu_);
  pages_[host] = hasPage;
}

void FakeControllers::SetPrefixes(std::vector<discover::Prefix> prefixes,
                                  std::vector<std::string> hosts) {
  std::lock_guard lock(mu_);
  prefixes_ = std::move(prefixes);
  scanHosts_ = std::move(hosts);
}

void FakeControllers::HoldProbes() {
  std::lock_guard lock(mu_);
  hold_ = true;
}

// Wakes every call blocked in StartAndHold; only calls that start after a new HoldProbes block
// again.
void FakeControllers::ReleaseProbes() {
  std::lock_guard lock(mu_);
  hold_ = false;
  cv_.notify_all();
}

// started_ only grows and counts calls that have already finished too, so `n` counts every held
// call since construction.
void FakeControllers::WaitProbing(int n) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return started_ >= n; });
}

void FakeControllers::SetSettings(const std::string& host, model::ConfigStatus s) {
  std::lock_guard lock(mu_);
  settings_[host] = std::move(s);
}

void FakeControllers::SetTLS(const std::string& host, model::TLSReport r) {
  std::lock_guard lock(mu_);
  tls_[host] = std::move(r);
}

// The caller holds `lock`. Waiting releases mu_, so setters, accessors and other calls proceed
// while this one is held. The notify lets WaitProbing see the new count. running_ stays raised
// until the caller decrements it after building its reply.
void FakeControllers::StartAndHold(std::unique_lock<std::mutex>& lock) {
  ++started_;
  ++running_;
  cv_.notify_all();
  cv_.wait(lock, [&] { return !hold_; });
}

// The call is recorded before it blocks, so a held probe is already visible in probes(). For
// example, after SetPassword("h", "pw", d): no password gives needs_password, "x" gives
// password_rejected, and "pw" gives d. Unscripted hosts are unreachable.
model::Device FakeControllers::Probe(const std::string& host, const remote::Login& login) {
  std::unique_lock lock(mu_);
  probes_.push_back({host, login.Password, login.HasPassword, login.HostKeys != nullptr});
  StartAndHold(lock);
  model::Device d{.Host = host, .Status = "unreachable", .Error = "No response"};
  if (auto it = passwords_.find(host); it != passwords_.end()) {
    if (!login.HasPassword) {
      d = {.Host = host, .Status = "needs_password", .Error = "Password required"};
    } else if (login.Password == it->second.first) {
      d = it->second.second;
    } else {
      d = {.Host = host, .Status = "password_rejected", .Error = "Password was not accepted"};
    }
  } else if (auto dev = devices_.find(host); dev != devices_.end()) {
    d = dev->second;
  }
  --running_;
  return d;
}

// Unscripted hosts have no page; every call counts, whatever the host.
bool FakeControllers::HasKELVAPage(const std::string& host) {
  std::lock_guard lock(mu_);
  ++pageChecks_;
  auto it = pages_.find(host);
  return it != pages_.end() && it->second;
}

std::vector<discover::Prefix> FakeControllers::LocalPrefixes() {
  std::lock_guard lock(mu_);
  return prefixes_;
}

// The hosts and error are copied under the lock, which is then released. The probe callback may
// call Probe, which locks mu_ itself, and std::mutex is not recursive. Stop is checked only
// between hosts. The scripted error is returned even after a stop.
base::Error FakeControllers::Scan(std::stop_token stop, const std::vector<discover::Prefix>&,
                                  const discover::ProbeFunc& probe, const discover::ReportFunc& report) {
  std::vector<std::string> hosts;
  base::Error failure;
  {
    std::lock_guard lock(mu_);
    hosts = scanHosts_;
    failure = scanError_;
  }
  for (const auto& h : hosts) {
    if (stop.stop_requested()) {
      std::lock_guard lock(mu_);
      scanSawStop_ = true;
      break;
    }
    // Only hosts the probe marks for listing are reported.
    auto [d, list] = probe(h);
    if (list) report(d);
  }
  return failure;
}

void FakeControllers::SetScanError(base::Error err) {
  std::lock_guard lock(mu_);
  scanError_ = std::move(err);
}

void FakeControllers::SetUpdateEvents(std::vector<model::Event> events) {
  std::lock_guard lock(mu_);
  updateEvents_ = std::move(events);
}

// Records how many held calls are in flight when the update begins. The events are sent without
// the lock, so the callback may call back into the fake.
void FakeControllers::RunUpdate(std::stop_token, const std::string& host, const std::string&,
                                const remote::Login&,
                                const ProgressFunc& progress) {
  {
    std::lock_guard lock(mu_);
    runningAtUpdate_.push_back(running_);
    updates_.push_back(host);
  }
  std::vector<model::Event> events;
  {
    std::lock_guard lock(mu_);
    events = updateEvents_;
  }
  // With nothing scripted, the update reports a connect step and then a successful done.
  if (events.empty()) {
    events = {model::Event{.Step = "connect", .State = "running", .Percent = -1},
              model::Event{.Step = "done", .State = "ok", .Percent = -1, .Outcome = "success"}};
  }
  for (const model::Event& e : events) progress(e);
}

void FakeControllers::SetHealth(const std::string& host, configure::ControllerHealth h) {
  std::lock_guard lock(mu_);
  health_[host] = std::move(h);
}

// Never holds and does not touch started_ or running_. A scripted record is returned with its host
// replaced by the one asked for, and unscripted hosts get an unreachable record.
configure::ControllerHealth FakeControllers::ReadHealth(const std::string& host, const remote::Login& login,
                                                        std::chrono::system_clock::time_point) {
  std::lock_guard lock(mu_);
  healthReads_.push_back({host, login.Password, login.HasPassword, login.HostKeys != nullptr});
  if (auto it = health_.find(host); it != health_.end()) {
    configure::ControllerHealth h = it->second;
    h.Health.Host = host;
    return h;
  }
  return {.Health = {.Host = host, .Error = "No response", .Detail = "dial tcp " + host + ":22: i/o timeout"},
          .LoginStatus = "unreachable"};
}

std::vector<FakeControllers::ProbeCall> FakeControllers::healthReads() const {
  std::lock_guard lock(mu_);
  return healthReads_;
}

// Passwords are checked as in Probe, before the scripted settings. A host with a password but no
// settings is unreachable even with the right password. When settings are found, loginStatus keeps
// its default.
configure::ControllerRead FakeControllers::ReadSettings(const std::string& host, const remote::Login& login) {
  std::unique_lock lock(mu_);
  reads_.push_back({host, login.Password, login.HasPassword, login.HostKeys != nullptr});
  StartAndHold(lock);
  configure::ControllerRead r;
  auto pw = passwords_.find(host);
  auto it = settings_.find(host);
  if (pw != passwords_.end() && !login.HasPassword) {
    r = {.status = {.Error = "Password required"}, .loginStatus = "needs_password"};
  } else if (pw != passwords_.end() && login.Password != pw->second.first) {
    r = {.status = {.Error = "Password was not accepted"}, .loginStatus = "password_rejected"};
  } else if (it != settings_.end()) {
    r.status = it->second;
  } else {
    r = {.status = {.Error = "No response", .Detail = "dial tcp " + host + ":22: i/o timeout"},
         .loginStatus = "unreachable"};
  }
  --running_;
  return r;
}

// Unscripted hosts get a report with only the no-answer error.
model::TLSReport FakeControllers::CheckTLS(const base::Context&, const std::string& host) {
  std::unique_lock lock(mu_);
  tlsChecks_.push_back(host);
  StartAndHold(lock);
  model::TLSReport r{.Host = host, .Error = "No HTTPS answer on port 443."};
  if (auto it = tls_.find(host); it != tls_.end()) r = it->second;
  --running_;
  return r;
}

// Each accessor returns a copy under the lock, so tests can read it while calls are still running.
std::vector<FakeControllers::ProbeCall> FakeControllers::reads() const {
  std::lock_guard lock(mu_);
  return reads_;
}
std::vector<std::string> FakeControllers::tlsChecks() const {
  std::lock_guard lock(mu_);
  return tlsChecks_;
}

std::vector<FakeControllers::ProbeCall> FakeControllers::probes() const {
  std::lock_guard lock(mu_);
  return probes_;
}
std::vector<int> FakeControllers::probesRunningAtUpdate() const {
  std::lock_guard lock(mu_);
  return runningAtUpdate_;
}
std::vector<std::string> FakeControllers::updates() const {
  std::lock_guard lock(mu_);
  return updates_;
}
int FakeControllers::pageChecks() const {
  std::lock_guard lock(mu_);
  return pageChecks_;
}
bool FakeControllers::scanSawStop() const {
  std::lock_guard lock(mu_);
  return scanSawStop_;
}

}  // namespace kelva::app::testing
