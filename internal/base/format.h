// Text helpers whose exact output user-facing messages rely on.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace kelva::base {

// Double-quoted text with escapes, as Go's %q writes a string: \" \\ \a \b
// \f \n \r \t \v, other control bytes and invalid UTF-8 bytes as \xNN, DEL
// and non-printable runes as \u/\U escapes; printable UTF-8 is kept.
std::string Quote(std::string_view s);

// A duration as Go prints one: "0s", "300ms", "1.5s", "10s", "2m0s",
// "1h0m0s", "1h2m3.5s"; negative durations get a leading "-".
std::string FormatDuration(std::chrono::nanoseconds d);

// Lower-case hexadecimal of the bytes.
std::string Hex(std::string_view bytes);

// Trim ASCII white space (space, \t, \n, \r, \v, \f) at both ends.
std::string_view TrimSpace(std::string_view s);

// Split on runs of ASCII white space, dropping empty fields.
std::vector<std::string> Fields(std::string_view s);

std::string ToLower(std::string_view s);

}  // namespace kelva::base
