// The clock and timezone jobs as bound operations: both are configuration
// jobs (job "config", events on "config:progress") that need only a Device.
#include "app/core/app.h"
#include "internal/base/sync.h"
#include "internal/configure/clock_sync.h"
#include "internal/configure/timezone_install.h"

namespace kelva::app {

std::string App::StartClockSync(const std::string& input) {
  return startConfigJob(input, [](configure::Device& device, const configure::Progress& progress) {
    return configure::SyncClock(device, base::Clock::Real(), progress);
  });
}

std::string App::StartTimezoneListInstall(const std::string& input) {
  return startConfigJob(input, configure::InstallTimezoneList);
}

}  // namespace kelva::app
