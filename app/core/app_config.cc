// The App's diagnosis of a controller's settings: the settings read over SSH,
// the TLS check from this PC, and the findings and actions judged from them.
#include <memory>

#include "app/core/app.h"
#include "internal/configure/findings.h"
#include "internal/remote/host.h"

namespace kelva::app {
namespace {

// The whole TLS check is bounded by this, whatever the controller does.
constexpr std::chrono::seconds kCheckTLSLimit{60};

}  // namespace

model::ConfigStatus App::GetConfigStatus(const std::string& input) {
  base::Expected<std::string> host = remote::CanonicalHost(input);
  if (!host) return model::ConfigStatus{.Error = host.error().message()};
  Admission op = enter();
  if (!op.ok()) return model::ConfigStatus{.Host = *host, .Error = op.refusal};
  // Counted in flight until the read returns, whichever way it ends.
  std::shared_ptr<void> leave(nullptr, [done = std::move(op.done)](void*) { done(); });

  const remote::Login l = login(*host);
  configure::ControllerRead r = controllers_.ReadSettings(*host, l);
  forgetRejected(*host, r.loginStatus);
  r.status.Host = *host;
  // Only a read that signed in tells how it signed in.
  if (r.status.Error.empty()) r.status.SSH.EmptyPassword = !l.HasPassword;
  return r.status;
}

model::TLSReport App::CheckTLS(const std::string& input) {
  base::Expected<std::string> host = remote::CanonicalHost(input);
  if (!host) return model::TLSReport{.Error = host.error().message()};
  if (std::string busy = busyMessage(); !busy.empty()) return model::TLSReport{.Host = *host, .Error = busy};
  return controllers_.CheckTLS(base::Context().WithTimeout(kCheckTLSLimit), *host);
}

std::vector<model::Finding> App::Findings(const model::ConfigStatus& settings,
                                          const model::TLSReport& report) const {
  return configure::Findings(settings, report);
}

std::vector<model::Action> App::Actions(const model::ConfigStatus& settings, const model::TLSReport& report) const {
  return configure::Actions(settings, report);
}

}  // namespace kelva::app
