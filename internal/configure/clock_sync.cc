/*
 * Sets the controller clock from the PC clock. controllerSkew runs the date command through the
 * Device and turns the first line of its answer into controller minus PC seconds. clockCommand
 * renders a PC time as the clock tool's command line and refuses years that do not have four
 * digits. SyncClock reads the skew, sends the set command, reads the clock back and reports each
 * step through a Reporter. Each skew is measured against a fresh clock.Now(), so time spent in
 * earlier commands does not count as skew.
 */
#include "internal/configure/clock_sync.h"

#include <re2/re2.h>

#include <charconv>
#include <cstdio>
#include <ctime>

#include "internal/base/format.h"
#include "internal/configure/health_findings.h"

namespace kelva::configure {
namespace {

// Each command, whether it reads or sets the clock, gets 30 seconds.
constexpr std::chrono::seconds kClockTimeout{30};
// A read-back this close to the PC's clock counts as set.
constexpr int64_t kMatchSecs = 2;
// A skew before this small means the clocks already agreed.
constexpr int64_t kAgreedSecs = 1;

// This floors rather than truncates: a PC time 300 ms before a whole second counts as the second
// before. For times before the epoch, plain truncation would round toward zero instead.
int64_t Seconds(TimePoint t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

int64_t Abs(int64_t v) { return v < 0 ? -v : v; }

// Trimming first skips leading blank lines. substr with npos takes the whole text when there is
// only one line. For example, "  1714558275 \nsecond line\n" gives "1714558275".
std::string_view firstLine(std::string_view s) {
  s = base::TrimSpace(s);
  return base::TrimSpace(s.substr(0, s.find('\n')));
}

// The error, then the command's output when it said anything.
std::string ErrorAndOutput(const RunResult& r) {
  std::string out(base::TrimSpace(r.Output));
  return out.empty() ? r.Err.message() : r.Err.message() + " " + out;
}

}  // namespace

base::Expected<int64_t> controllerSkew(Device& device, TimePoint pcNow) {
  RunResult r = device.Run(kReadClockCommand, kClockTimeout);
  if (!r.ok()) return r.Err;
  std::string_view line = firstLine(r.Output);
  int64_t controller = 0;
  // from_chars takes an optional minus but no plus sign or spaces. The parse must reach the end of
  // the line, so "12abc" is refused just as an empty line is.
  auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), controller);
  if (line.empty() || ec != std::errc() || end != line.data() + line.size()) {
    return base::Error("the controller answered " + std::string(base::TrimSpace(r.Output)) +
                       " instead of a time");
  }
  // For example, a controller at 1714558275 against a PC at 1714558272 gives +3, meaning the
  // controller is ahead.
  return controller - Seconds(pcNow);
}

base::Expected<std::string> clockCommand(std::chrono::sys_seconds pcNow) {
  const std::time_t t = pcNow.time_since_epoch().count();
  std::tm tm{};
  // gmtime_r returns null when the seconds do not fit a struct tm. That time is refused before any
  // text is formatted.
  if (gmtime_r(&t, &tm) == nullptr) {
    return base::Error("refusing to send " + std::to_string(t) + " seconds to the clock tool");
  }
  // The year unpadded, so that one below 1000 fails the form as one above
  // 9999 does.
  char text[64];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d %02d.%02d.%lld", tm.tm_hour, tm.tm_min, tm.tm_sec,
                tm.tm_mday, tm.tm_mon + 1, static_cast<long long>(tm.tm_year) + 1900);
  // Being static, the pattern compiles once and is shared across calls.
  static const RE2 form(R"(^([0-9]{2}:[0-9]{2}:[0-9]{2}) ([0-9]{2}\.[0-9]{2}\.[0-9]{4})$)");
  std::string time, date;
  // The two captures split the text into time and date: 1714558272 gives "10:11:12" and
  // "01.05.2024".
  if (!RE2::FullMatch(text, form, &time, &date)) {
    return base::Error("refusing to send " + std::string(text) + " to the clock tool");
  }
  return std::string(kSetClockTool) + " type=utc time=" + time + " date=" + date;
}

std::string SyncClock(Device& device, const base::Clock& clock, const Progress& progress) {
  Reporter r(progress);
  r.Running(kPreflight, "Reading the controller clock");
  auto before = controllerSkew(device, clock.Now());
  if (!before) {
    return r.Fail(kPreflight,
                  "The controller clock could not be read, so there is nothing to compare against. "
                  "Nothing was changed.",
                  before.error().message());
  }
  r.Ok(kPreflight, "Controller is " + offsetWords(*before) + " this PC");

  r.Running(kApply, "Setting the controller clock from this PC");
  // The PC clock is read again here, floored to whole seconds, rather than reusing the preflight
  // reading.
  auto command = clockCommand(std::chrono::floor<std::chrono::seconds>(clock.Now()));
  if (!command) {
    return r.Fail(kApply,
                  "This PC's clock could not be put in the form the controller expects. Nothing was changed.",
                  command.error().message());
  }
  // The command is sent whatever the skew, even zero.
  RunResult set = device.Run(*command, kClockTimeout);
  if (set.ok()) {
    r.Ok(kApply);
  } else if (!set.TimedOut) {
    return r.Fail(kApply, "The controller refused to set its clock. Nothing was changed.", ErrorAndOutput(set));
  } else {
    // The tool ran out of time, which does not mean it did nothing.
    auto now = controllerSkew(device, clock.Now());
    if (!now) {
      return r.End(kApply, kChanged,
                   "The clock tool did not finish in time and the clock could not be read back, so whether "
                   "it was set is not known.",
                   set.Err.message() + "; reading back: " + now.error().message());
    }
    // "Unchanged" is reported only if the clock is still more than 2 s off and has moved no more
    // than 2 s since the preflight. Before -90 and now -90 fails here. Before -90 and now 1 goes
    // on. A clock at 0 and 0 also goes on, since it matches either way.
    if (Abs(*now) > kMatchSecs && Abs(*now - *before) <= kMatchSecs) {
      return r.Fail(kApply,
                    "The clock tool did not finish in time and the controller clock reads as before. "
                    "Nothing was changed.",
                    set.Err.message());
    }
    r.Ok(kApply, "The clock tool did not finish in time, but the clock moved");
  }

  r.Running(kCheck, "Reading the clock back");
  auto after = controllerSkew(device, clock.Now());
  if (!after) {
    return r.End(kCheck, kChanged,
                 "The clock was set but could not be read back, so how close it now is was not confirmed.",
                 after.error().message());
  }
  // Within 2 s is success. The text says "already matched" when the preflight skew was at most 1
  // s, for example before 1 and after 0.
  if (Abs(*after) <= kMatchSecs) {
    std::string text = Abs(*before) <= kAgreedSecs
                           ? "The controller clock already matched this PC, and still does."
                           : "The controller clock now matches this PC. It was " + offsetWords(*before) + " it.";
    return r.End(kCheck, kSuccess, text + " The timezone and the irrigation schedules are unchanged.");
  }
  // The set command went through, so a read-back more than 2 s off ends "changed", not as a
  // failure.
  return r.End(kCheck, kChanged,
               "The clock was set and is now " + offsetWords(*after) +
                   " this PC, which is further off than it should be. Something on the controller may be "
                   "setting it as well.");
}

}  // namespace kelva::configure
