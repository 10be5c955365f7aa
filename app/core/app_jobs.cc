// Starting the configuration jobs: the job-start template with a Device.
#include "app/core/app.h"
#include "internal/remote/host.h"

namespace kelva::app {

configure::Dialer DefaultConfigDialer() { return configure::SSHDialer(nullptr); }

// Refusals from CanonicalHost come back as their message before startControllerJob is reached, so
// a bad host takes no slot; an empty string means the job was accepted.
std::string App::startDeviceJob(const std::string& jobId, const std::string& channel,
                                const std::string& input, configure::Job job) {
  base::Expected<std::string> host = remote::CanonicalHost(input);
  if (!host) return host.error().message();
  return startControllerJob(
      jobId, channel, *host,
      [this, host = *host, job = std::move(job)](const remote::Login& l, const ProgressFunc& progress) {
        // Runs with the canonical host, so "Controller-1.Local." is dialed as
        // "controller-1.local".
        configure::RunJob(host, l, options_.configDialer, job, progress);
      });
}

std::string App::startConfigJob(const std::string& input, configure::Job job) {
  return startDeviceJob("config", model::kConfigProgress, input, std::move(job));
}

}  // namespace kelva::app
