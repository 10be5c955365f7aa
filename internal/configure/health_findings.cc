/*
 * Turns one runtime health reading of a controller into findings for the plant engineer, plus the
 * two repair actions the updater can offer. HealthFindings returns nothing for a reading with an
 * Error or an empty SQLite field. Otherwise it runs the process, count, database and platform
 * checks in that order, each appending to one vector. It then sorts the result stably by severity
 * rank and attaches either a fix or the reason the fix is blocked, both taken from HealthActions
 * of the same reading. Every finding is built by Make, so all carry the category control.
 * roughAge, offsetWords and zoneWords put the numbers of titles into words.
 */
#include "internal/configure/health_findings.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <optional>

#include "internal/base/format.h"

namespace kelva::configure {
namespace {

using model::Finding;
using model::HealthStatus;

// Free-space thresholds on FreeBytes: below kDiskCritical is high, and from it up to below
// kDiskLow is medium.
constexpr int64_t kDiskCritical = 8388608;  // 8 MiB
constexpr int64_t kDiskLow = 33554432;      // 32 MiB
// Seconds between the last logged event and now before the log counts as stale. The comparison is
// strict, so an age of exactly this many seconds is still fresh.
constexpr int64_t kStaleLog = 93600;        // 26 hours
// Clock skew in seconds tolerated in either direction, compared strictly: a skew of 300 or -300
// raises nothing, while 301 or -301 does.
constexpr int64_t kClockOff = 300;
// Reason set on both actions when the reading carries an Error.
constexpr char kNotReadOverSSH[] = "The controller could not be read over SSH.";

// Counts below zero stand for values the reader could not obtain; the tests use -1. Every check
// tests this before comparing with zero, so that an unknown count never reads as empty.
bool Known(int64_t count) { return count >= 0; }

std::string Num(int64_t v) { return std::to_string(v); }

// Sets the category control on every finding, so callers pass only the id, severity and text.
Finding Make(const char* id, const char* severity, std::string title, std::string advice) {
  return Finding{.ID = id, .Category = "control", .Severity = severity, .Title = std::move(title),
                 .Advice = std::move(advice)};
}

// "YYYY-MM-DD HH:MM:SS" taken as UTC, in Unix seconds.
std::optional<int64_t> ParseUTC(const std::string& s) {
  int y, mo, d, h, mi, sec;
  char tail;
  // The length check rejects extra or missing characters, and a count of exactly 6 means the
  // trailing %c found nothing left to read.
  if (s.size() != 19 ||
      std::sscanf(s.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%c", &y, &mo, &d, &h, &mi, &sec, &tail) != 6) {
    return std::nullopt;
  }
  // %4d and %2d also accept fewer digits, so the separators are checked by position to let only
  // the fixed layout through.
  if (s[4] != '-' || s[7] != '-' || s[10] != ' ' || s[13] != ':' || s[16] != ':') return std::nullopt;
  // Ranges only: the day is not checked against the month, and seconds up to 60 are accepted.
  // timegm then normalises a day past the end of the month into the next month.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = sec;
  // timegm reads the fields as UTC whatever the process timezone is, which mktime would not.
  return int64_t(timegm(&tm));
}

// Lists only the positive dangling counts, joined by commas. With 1 immersion, 2 ventilation and 4
// run-condition gaps it yields "1 have no immersion address, 2 have no ventilation address, 4 have
// no run condition". Zero or unknown counts all fall back to the generic instruction.
std::string DanglingDetail(const model::RuntimeCounts& c) {
  std::vector<std::string> parts;
  if (c.DanglingImmersion > 0) parts.push_back(Num(c.DanglingImmersion) + " have no immersion address");
  if (c.DanglingVentilation > 0) parts.push_back(Num(c.DanglingVentilation) + " have no ventilation address");
  if (c.DanglingRunCondition > 0) parts.push_back(Num(c.DanglingRunCondition) + " have no run condition");
  if (parts.empty()) return "Assign an address and a run condition to each control point in the KELVA pages.";
  std::string joined;
  for (size_t i = 0; i < parts.size(); ++i) joined += (i ? ", " : "") + parts[i];
  return "Of the configured points, " + joined + ". Assign these again in the KELVA pages once the addresses are back.";
}

void ProcessFindings(const HealthStatus& h, std::vector<Finding>& out) {
  const model::ProcessState& p = h.Process;
  // A stopped program with a known bus owner gets the bus finding instead of runtime-stopped, so
  // the two never appear together. An unknown state yields only an info finding.
  if (p.State == "stopped" && !p.BusOwner.empty()) {
    out.push_back(Make("runtime-kbus-taken", "high", "The WAGO PLC runtime holds the terminal bus",
                       p.BusOwner + " is running as process " + Num(p.BusPID) +
                           ". On a PFC200 only one program can own the terminal bus, so the KELVA control "
                           "program cannot open it and stops. Switch the PLC runtime off in WBM under "
                           "Configuration, then restart the controller. A KELVA controller does not use a PLC "
                           "project."));
  } else if (p.State == "stopped") {
    out.push_back(Make("runtime-stopped", "high", "The KELVA control program is not running",
                       "Nothing is driving the valves, the lights or the logging, and no I/O address can be "
                       "read. Restart the controller. If it stops again, send us this report."));
  } else if (p.State == "unknown") {
    out.push_back(Make("runtime-unknown", "info", "Whether the control program is running could not be determined",
                       "This controller answered neither the process list nor pidof, so the state below is "
                       "unknown rather than bad."));
  }
  // Checked whatever the State is, so a replaced binary is reported alongside any state finding.
  if (p.Deleted) {
    out.push_back(Make("runtime-replaced", "medium", "The running control program is not the one on disk",
                       "The binary was replaced while it was running. The controller has to be restarted before "
                       "the installed version takes over."));
  }
  // An empty Program.Path is reported even next to the bus finding, as the bus test expects.
  if (h.Program.Path.empty()) {
    out.push_back(Make("runtime-missing", "high", "The control program is not installed",
                       "Neither /usr/bin/cropctlbasic nor /usr/bin/cropctl exists on this controller. Nothing can "
                       "drive the plant. Contact KELVA."));
  }
  if (h.Autostart.State == "missing") {
    out.push_back(Make("autostart-missing", "high", "The control program does not start at boot",
                       "No launcher was found in the boot directories, so the plant will not come back by itself "
                       "after a power cut. Contact KELVA."));
  } else if (h.Autostart.State == "present" && h.Autostart.Sudo == "missing") {
    out.push_back(Make("autostart-broken", "high", "The boot launcher calls sudo, which is not installed",
                       h.Autostart.Path +
                           " starts the control program through sudo, and sudo is not on this controller, so the "
                           "launcher silently does nothing at boot. Contact KELVA."));
  }
}

// LastEvent from the controller is compared with the PC's now, so any controller clock skew is
// part of the computed age.
void CountFindings(std::chrono::system_clock::time_point now, const HealthStatus& h, std::vector<Finding>& out) {
  const model::RuntimeCounts& c = h.Counts;
  const bool running = h.Process.State == "running";
  // noIO needs all three module counts known and zero. A single unknown count suppresses both I/O
  // findings.
  const bool noIO = Known(c.Digital) && Known(c.AnalogOut) && Known(c.AnalogIn) && c.Digital == 0 &&
                    c.AnalogOut == 0 && c.AnalogIn == 0;
  // The running flag chooses the wording. Running means the scan took place and found nothing;
  // otherwise no scan has happened yet.
  if (noIO && running) {
    out.push_back(Make("runtime-io-scanned-empty", "high", "No I/O modules were recognised on the terminal bus",
                       "The control program is running but its address tables are empty, so every address "
                       "dropdown in the KELVA pages offers only Empty. Either no modules are fitted, the bus is "
                       "faulty, or the modules are of a type this release does not recognise. Analog terminals "
                       "are recognised only as 750-466, 750-474 and 750-559; digital output modules with 2, 4, 8 "
                       "or 16 channels are all recognised."));
  } else if (noIO) {
    out.push_back(Make("runtime-io-empty", "high", "No I/O addresses have been read from the terminal bus",
                       "The address tables hold only the Empty placeholder, so no address can be assigned in the "
                       "KELVA pages. The terminal bus is scanned once, at startup, so this follows from the "
                       "control program not running."));
  }
  // Configured 5 with Usable 0 gives cp-join-empty, and Configured 5 with Usable 3 gives
  // cp-join-partial titled "2 of 5". Usable at or above Configured, Configured 0, or any unknown
  // count gives neither. The two branches exclude each other.
  if (Known(c.Usable) && Known(c.Configured) && c.Configured > 0 && c.Usable == 0) {
    out.push_back(Make("cp-join-empty", "high", "None of the " + Num(c.Configured) + " control points can be driven",
                       "The control program reads its control points through a join onto their addresses and run "
                       "conditions, and no row survives it, so it drives nothing. " +
                           DanglingDetail(c)));
  } else if (Known(c.Usable) && Known(c.Configured) && c.Usable > 0 && c.Usable < c.Configured) {
    out.push_back(Make("cp-join-partial", "medium",
                       Num(c.Configured - c.Usable) + " of " + Num(c.Configured) + " control points cannot be driven",
                       "Those control points do not resolve to an address and five run conditions, so the "
                       "control program skips them. " +
                           DanglingDetail(c)));
  }
  // Checked only while running. An unparsable LastEvent is skipped rather than treated as old.
  if (running && !c.LastEvent.empty()) {
    if (std::optional<int64_t> last = ParseUTC(c.LastEvent)) {
      // Floored to whole seconds to match the second resolution of ParseUTC.
      const int64_t pc = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
      // With the last event 26 hours and 1 second ago the difference is 93601, which is over the
      // limit, and roughAge words it as "26 hours".
      if (pc - *last > kStaleLog) {
        out.push_back(Make("runtime-log-stale", "medium",
                           "No valve movement has been logged for " + roughAge(std::chrono::seconds(pc - *last)),
                           "The control program is running but has logged nothing recently. Either no control "
                           "point is active, or it is not reaching its outputs."));
      }
    }
  }
}

void DatabaseFindings(const HealthStatus& h, std::vector<Finding>& out) {
  // Two passes, so every integrity failure is appended before any leftover journal, whatever the
  // order of the databases.
  for (const auto& d : h.Databases) {
    if (d.Check == "failed") {
      out.push_back(Make("db-check-failed", "high", d.Name + " database failed its integrity check",
                         std::string(base::TrimSpace(d.Path + " is damaged. " + d.CheckDetail +
                                                     " Contact KELVA before changing anything on this controller."))));
    }
  }
  for (const auto& d : h.Databases) {
    if (d.Journal.empty()) continue;
    std::string joined;
    // Joins the journal suffixes with " and ": {"-wal", "-shm"} gives "-wal and -shm".
    for (size_t i = 0; i < d.Journal.size(); ++i) joined += (i ? " and " : "") + d.Journal[i];
    out.push_back(Make("db-journal-left", "medium", d.Name + " database has a leftover " + joined + " file",
                       "A writer stopped in the middle of a transaction. SQLite repairs this by itself the next "
                       "time the database is opened for writing, but it also means the control program or the web "
                       "pages were interrupted."));
  }
}

void PlatformFindings(const HealthStatus& h, std::vector<Finding>& out) {
  // A negative FreeBytes fails both branches, so an unknown free space raises nothing.
  if (h.FreeBytes >= 0 && h.FreeBytes < kDiskCritical) {
    out.push_back(Make("disk-critical", "high", "Almost no free space on /var/www",
                       "The databases cannot grow and an update cannot be installed. Contact KELVA."));
  } else if (h.FreeBytes >= kDiskCritical && h.FreeBytes < kDiskLow) {
    out.push_back(Make("disk-low", "medium", "Little free space left on /var/www",
                       "An update needs room for a backup as well as the new files. Contact KELVA before it runs "
                       "out."));
  }
  // Only a known clock is judged. SkewSecs is negative when the controller is behind, which is how
  // offsetWords words it.
  if (h.Clock.Known && (h.Clock.SkewSecs > kClockOff || h.Clock.SkewSecs < -kClockOff)) {
    out.push_back(Make("clock-off", "medium", "The controller clock is " + offsetWords(h.Clock.SkewSecs) + " this PC",
                       "Every timestamp in the Control Point Report comes from this clock, so the report will be "
                       "shifted by the same amount. The controller has no time synchronisation, so its clock "
                       "drifts until it is set. Correcting it is safe with the plant running: it changes the "
                       "labels, not the irrigation schedule, which is counted in seconds and does not read the "
                       "clock."));
  }
  // A ZoneCount of 0 means the list was not read, so nothing is reported even if ZonesMissing is
  // set.
  if (h.Clock.ZoneCount > 0 && h.Clock.ZonesMissing > 0) {
    out.push_back(Make("tz-list-short", "medium",
                       "This controller offers " + Num(h.Clock.ZoneCount) + " timezones, " +
                           Num(h.Clock.ZonesMissing) + " fewer than it should",
                       zoneWords(h.Clock.ZoneExamples) +
                           " cannot be picked in WBM, so a plant in one of those countries has to run on a "
                           "neighbouring zone and its light schedules switch at the wrong hour. The compiled zone "
                           "data is already on the controller; only the selection list is short, and the rules in "
                           "it are old enough that Brazil, Paraguay, Mexico and Iran still appear to use summer "
                           "time. Installing the full list replaces both and changes nothing else."));
  }
  // A SQLite value of missing still lets every other check run; only an empty SQLite stops
  // HealthFindings.
  if (h.SQLite == "missing") {
    out.push_back(Make("sqlite-missing", "info", "The databases could not be read",
                       "This controller has no sqlite3 command, so the counts above are unknown rather than zero. "
                       "The file sizes and dates still come from the controller."));
  }
  // Appended unconditionally, so every reading that passes the early return in HealthFindings
  // yields at least this finding.
  out.push_back(Make("log-window-short", "info",
                     "The Control Point Report asks for more history than the controller keeps",
                     "The report page requests 194 hours and the export 1424 hours, while the control program "
                     "prunes the log after 3 days. A report that looks shorter than its title is expected "
                     "behaviour on this release, not a fault."));
}

}  // namespace

std::string roughAge(std::chrono::seconds age) {
  // Truncated to whole hours. Up to and including 48 hours the result stays in hours; beyond that
  // the hours are divided by 24, so 72h gives "3 days" and 48h plus 1s gives "2 days".
  const int64_t hours = std::chrono::duration_cast<std::chrono::hours>(age).count();
  if (age <= std::chrono::hours(48)) return Num(hours) + " hours";
  return Num(hours / 24) + " days";
}

std::string offsetWords(int64_t skewSecs) {
  const char* direction = skewSecs < 0 ? "behind" : "ahead of";
  // a is the absolute skew. From 7200 upward the result is in hours (7200 gives "2 hours"), below
  // 120 it is in seconds, and from 120 to 7199 it is in minutes with the remainder dropped, so 301
  // gives "5 minutes" and 7199 gives "119 minutes". A skew of zero counts as "ahead of".
  const int64_t a = skewSecs < 0 ? -skewSecs : skewSecs;
  if (a > 7199) return Num(a / 3600) + " hours " + direction;
  if (a < 120) return Num(a) + " seconds " + direction;
  return Num(a / 60) + " minutes " + direction;
}

std::string zoneWords(const std::vector<std::string>& zones) {
  if (zones.empty()) return "Some timezones";
  std::string out = zones.front();
  // Middle names are separated by commas and the last by " and ", so {A, B, C} gives "A, B and C",
  // while a single name skips both.
  for (size_t i = 1; i + 1 < zones.size(); ++i) out += ", " + zones[i];
  if (zones.size() > 1) out += " and " + zones.back();
  return out;
}

std::vector<model::Finding> HealthFindings(std::chrono::system_clock::time_point now,
                                           const model::HealthStatus& health) {
  std::vector<Finding> out;
  // An Error or an empty SQLite means the counts were never gathered, so no finding is returned,
  // not even the log window one.
  if (!health.Error.empty() || health.SQLite.empty()) return out;
  ProcessFindings(health, out);
  CountFindings(now, health, out);
  DatabaseFindings(health, out);
  PlatformFindings(health, out);
  // stable_sort keeps the append order within one severity rank, so a high process finding stays
  // ahead of a high database finding.
  std::stable_sort(out.begin(), out.end(), [](const Finding& a, const Finding& b) {
    return model::SeverityRank(a.Severity) < model::SeverityRank(b.Severity);
  });
  const std::vector<model::Action> actions = HealthActions(health);
  for (Finding& f : out) {
    // FixFor maps a finding id to an action id; a finding without a mapping keeps neither Fix nor
    // FixBlocked. A mapped action that is unavailable yields FixBlocked with its reason instead of
    // Fix.
    std::string_view fix = model::FixFor(f.ID);
    if (fix.empty()) continue;
    for (const auto& a : actions) {
      if (a.ID != fix) continue;
      if (a.Available) {
        f.Fix = a.ID;
      } else {
        f.FixBlocked = a.Reason;
      }
    }
  }
  return out;
}

std::vector<model::Action> HealthActions(const model::HealthStatus& health) {
  model::Action clock{.ID = "clock-sync", .Label = "Set the clock from this PC"};
  model::Action zones{.ID = "tz-list-install", .Label = "Install the full timezone list"};
  // Both actions are returned in the same order on every path. Available stays unset and Reason
  // explains why an action cannot run.
  if (!health.Error.empty()) {
    clock.Reason = zones.Reason = kNotReadOverSSH;
    return {clock, zones};
  }
  // Clock sync needs only a readable clock, not a skew over the limit.
  if (health.Clock.Known) {
    clock.Available = true;
  } else {
    clock.Reason = "The controller clock could not be read, so there is nothing to compare against.";
  }
  // A ZoneCount of 0 counts as an unreadable list. A full list (ZonesMissing 0) and a short list
  // are told apart next.
  if (health.Clock.ZoneCount == 0) {
    zones.Reason = "The controller's timezone list could not be read.";
  } else if (health.Clock.ZonesMissing == 0) {
    zones.Reason = "The controller already offers every timezone the updater ships.";
  } else {
    zones.Available = true;
  }
  return {clock, zones};
}

}  // namespace kelva::configure
