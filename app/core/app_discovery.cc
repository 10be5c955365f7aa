// The App's discovery scan: starting, replacing and cancelling it, and the
// probe it runs on every host that answered.
#include <stop_token>

#include "app/core/app.h"
#include "internal/discover/prefix.h"
#include "internal/remote/host.h"

namespace kelva::app {
namespace {

// The end of a scan that could not run to its end.
model::DiscoveryStatus StoppedStatus(const base::Error& err) {
  model::DiscoveryStatus st = discover::EndStatus();
  st.Message = "Discovery stopped: " + err.message() + ".";
  return st;
}

}  // namespace

std::vector<model::Subnet> App::ListSubnets() {
  return discover::Subnets(controllers_.LocalPrefixes());
}

void App::StartDiscovery() {
  std::stop_source source;
  {
    std::lock_guard lock(mu_);
    if (!busy_.empty()) return;
    if (scanCancel_) scanCancel_();
    scanCancel_ = [source]() mutable { source.request_stop(); };
    // Counted before the lock is left, so a job that takes the slot next
    // always waits for this scan.
    inflight_.Add(1);
  }
  base::Error err = spawn([this, stop = source.get_token()] {
    std::vector<discover::Prefix> prefixes = controllers_.LocalPrefixes();
    if (prefixes.empty()) {
      emit(model::kDiscoveryStatus, model::Json(discover::NoPrivateNetworkStatus()));
    } else {
      emit(model::kDiscoveryStatus, model::Json(discover::StartStatus(prefixes)));
      base::Error failed = controllers_.Scan(
          stop, prefixes, [this](const std::string& host) { return scanProbe(host); },
          [this](const model::Device& d) { emit(model::kDiscoveryDevice, model::Json(d)); });
      emit(model::kDiscoveryStatus, model::Json(failed ? StoppedStatus(failed) : discover::EndStatus()));
    }
    inflight_.Done();
  });
  if (err) {
    // Nothing runs: give back what was taken, so no job waits for this scan.
    {
      std::lock_guard lock(mu_);
      // Still this scan's cancel function unless another start or a job has
      // cancelled it meanwhile.
      if (!source.stop_requested()) scanCancel_ = nullptr;
    }
    inflight_.Done();
    emit(model::kDiscoveryStatus, model::Json(StoppedStatus(err)));
  }
}

std::pair<model::Device, bool> App::scanProbe(const std::string& host) {
  model::Device d = probe(host);
  if (d.Status == "kelva") return {d, true};
  if (d.Status == "needs_password" || d.Status == "password_rejected" ||
      d.Status == "host_key_changed") {
    // Keys are pinned only for KELVA controllers.
    if (hostKeys_ && hostKeys_->Known(remote::Address(host))) return {d, true};
    return {d, controllers_.HasKELVAPage(host)};
  }
  return {d, false};
}

}  // namespace kelva::app
