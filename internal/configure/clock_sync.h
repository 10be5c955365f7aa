// The clock sync job: sets the controller's clock from this PC's clock, in
// UTC, through the maker's clock tool, and reads it back to confirm. It
// changes nothing else (no lock, no backup, no restart): the timezone and the
// irrigation schedules, which count seconds, are not touched.
//
// Events, in order: "preflight" (read the controller clock, say how far off
// it is), "apply" (the set command), "check" (read it back). The set command
// is always sent, however small the skew. The job ends "success" when the
// read-back is within 2 seconds of this PC, "changed" when the clock was set
// but the read-back is further off or failed, "unchanged" when nothing was
// set. A set command that ran out of time may still have set the clock: the
// clock is read back before "unchanged" is said.
//
// Threading: runs on the job's thread with its Device (job.h).
#pragma once

#include <cstdint>
#include <string>

#include "internal/base/error.h"
#include "internal/base/sync.h"
#include "internal/configure/device.h"
#include "internal/configure/job.h"

namespace kelva::configure {

inline constexpr char kReadClockCommand[] = "/bin/date -u +%s";
inline constexpr char kSetClockTool[] = "/etc/config-tools/config_clock";

// The controller's clock minus `pcNow`, in whole seconds (positive when the
// controller is ahead): runs kReadClockCommand (30 s) and parses the first
// line of its answer as a decimal number. A command error is returned
// unchanged; any other answer is "the controller answered <text> instead of a
// time". The caller reads `pcNow` just before.
base::Expected<int64_t> controllerSkew(Device& device, TimePoint pcNow);

// The set command for `pcNow` in UTC: kSetClockTool + " type=utc
// time=HH:MM:SS date=DD.MM.YYYY". A year outside 1000 to 9999, which the tool
// cannot take, fails with "refusing to send <time date> to the clock tool".
// (Whole seconds: a TimePoint's nanoseconds reach only the years 1678 to
// 2262.)
base::Expected<std::string> clockCommand(std::chrono::sys_seconds pcNow);

// Runs the job; `clock` is this PC's clock, read anew before each command.
// Returns the outcome.
std::string SyncClock(Device& device, const base::Clock& clock, const Progress& progress);

}  // namespace kelva::configure
