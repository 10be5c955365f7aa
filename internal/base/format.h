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

// Text from a controller is not always UTF-8 (a file saved in Latin-1, a
// file name, a command's message). ValidUTF8 returns the text with every
// byte that is not part of a valid, shortest-form UTF-8 sequence replaced by
// U+FFFD; valid text comes back unchanged. IsValidUTF8 tells whether it would
// change anything.
std::string ValidUTF8(std::string_view s);
bool IsValidUTF8(std::string_view s);

// The text with every control character except tab (C0, DEL and, when validly
// encoded, C1) replaced by a space, so text from a controller cannot start
// lines of its own in a report line or a detail. Other bytes are kept as
// they are.
std::string BlankControls(std::string_view s);

}  // namespace kelva::base
