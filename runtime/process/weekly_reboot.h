// When the runtime restarts the controller: every Sunday in the thirty
// seconds from 00:02:00 local time, provided this run is older than a minute
// (so a controller that boots quickly inside the window is not rebooted
// again). Pure; the caller passes the clocks.
#pragma once

#include <cstdint>

namespace kelva::process {

inline constexpr int64_t kMinRunAgeMs = 60'000;

// `wall_ms`: wall-clock time, read as the controller's local time (TZ).
// `run_age_ms`: monotonic milliseconds since the run began.
bool WeeklyRebootDue(int64_t wall_ms, int64_t run_age_ms);

}  // namespace kelva::process
