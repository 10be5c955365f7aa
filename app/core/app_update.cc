// StartUpdate: the web update as the job "update".
#include "app/core/app.h"
#include "internal/remote/host.h"

namespace kelva::app {

std::string App::StartUpdate(const std::string& input) {
  if (!archiveErr_.empty()) return archiveErr_;
  base::Expected<std::string> host = remote::CanonicalHost(input);
  if (!host) return host.error().message();
  return startControllerJob(
      "update", model::kUpdateProgress, *host,
      [this, host = *host](const remote::Login& l, const ProgressFunc& progress) {
        // No shell cancellation reaches a running update: it always ends with
        // its own final event.
        controllers_.RunUpdate(std::stop_token(), host, archive_, l, progress);
      });
}

}  // namespace kelva::app
