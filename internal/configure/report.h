// The diagnostics report: a plain-text summary of everything the updater
// knows about one controller (findings, what this PC sees on port 443, the
// settings, the control runtime's health, its databases and the web server's
// certificate) for the engineer to send to KELVA. Built from the records the
// front end already holds; it never contacts the controller. Every settings
// backup holds one as report.txt (with an empty runtime part).
//
// UTF-8 text, one line per entry, each ending with a line feed, trailing
// blanks removed. Text from the controller has bytes that are not UTF-8
// replaced by U+FFFD and control characters (but tab) made blanks, so it can
// neither break the file nor start lines of its own.
//
// Pure functions (apart from the time zone of the process); thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/model/config.h"
#include "internal/model/health.h"

namespace kelva::configure {

// The report. `now` is shown in the PC's local time ("2024-05-01 12:11
// CEST") and is the time the runtime findings are judged at.
std::string Report(const std::string& version, std::chrono::system_clock::time_point now,
                   const model::ConfigStatus& settings, const model::TLSReport& tls,
                   const model::HealthStatus& health);

// The words of the text in lines of at most `width` characters (not bytes);
// a longer word stands alone on its line. An empty text gives no lines.
std::vector<std::string> wrap(std::string_view text, size_t width);

// "3 days" above 172,799 s, "2 hours" above 7,199 s, "45 seconds" below
// 120 s, whole minutes between.
std::string duration(int64_t secs);

}  // namespace kelva::configure
