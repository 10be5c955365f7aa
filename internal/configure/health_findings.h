// What the updater judges of a runtime health reading (configure::ReadHealth):
// findings in the plant engineer's terms and the two jobs it can offer for
// it. The records, the severity order and the fix table are model's
// (finding.h), shared with the settings findings. Every finding here has the
// category "control".
//
// Pure functions; safe from any thread.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "internal/model/finding.h"
#include "internal/model/health.h"

namespace kelva::configure {

// The findings of a reading, sorted stably by severity, fixes attached from
// HealthActions of the same reading. Empty when the reading has an Error or
// was not read (SQLite empty). `now` is the PC's time (the age of the last
// valve movement).
std::vector<model::Finding> HealthFindings(std::chrono::system_clock::time_point now,
                                           const model::HealthStatus& health);

// Exactly two actions, in this order: "clock-sync", "tz-list-install".
std::vector<model::Action> HealthActions(const model::HealthStatus& health);

// "30 hours" up to and including 48 hours, else "3 days" (whole hours / 24);
// fractions dropped.
std::string roughAge(std::chrono::seconds age);

// The controller clock's offset from this PC in words, as the clock finding
// puts it: "5 minutes behind", "2 hours ahead of", "45 seconds ahead of"
// (hours from 7200 s, seconds below 120 s, minutes between; fractions
// dropped). The screens word offsets differently.
std::string offsetWords(int64_t skewSecs);

// "Some timezones" for none, the name for one, "A, B and C" for more.
std::string zoneWords(const std::vector<std::string>& zones);

}  // namespace kelva::configure
