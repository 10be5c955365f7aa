// Comparing release versions: dotted texts such as "14.33", "15.0.1" or
// "15.0-beta". A segment that reads as a whole number compares as a number,
// any other segment as text, and a text segment sorts below a number and
// below a missing segment, so 15.0 is newer than 15.0-beta and 15.0 equals
// 15.0.0. A development build ("dev") takes part in no comparison.
#pragma once

#include <string_view>

namespace kelva::release {

// -1, 0 or 1 as a is older than, equal to or newer than b.
int Compare(std::string_view a, std::string_view b);

// Whether v can take part in a comparison: it has a first segment and that
// segment is a number.
bool Parsable(std::string_view v);

// Whether candidate is newer than current (both parsable).
bool Newer(std::string_view current, std::string_view candidate);

// Whether a version may become part of a file name: ^[0-9][0-9A-Za-z.]*$.
bool SafeInFileName(std::string_view v);

}  // namespace kelva::release
