#include "runtime/process/weekly_reboot.h"

#include <time.h>

namespace kelva::process {

bool WeeklyRebootDue(int64_t wall_ms, int64_t run_age_ms) {
  if (run_age_ms <= kMinRunAgeMs) return false;
  // Floor division: a wall clock before 1970 still gives the right second.
  const time_t t = static_cast<time_t>(wall_ms >= 0 ? wall_ms / 1000 : (wall_ms - 999) / 1000);
  tm local{};
  if (localtime_r(&t, &local) == nullptr) return false;
  return local.tm_wday == 0 && local.tm_hour == 0 && local.tm_min == 2 && local.tm_sec < 30;
}

}  // namespace kelva::process
