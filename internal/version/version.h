// Reading the UI version of a KELVA web application from its PHP sources.
//
// Used on the carried web package (archive::Inspect) and on the pages
// already installed on a controller. Pure: no files, no shared state; safe to
// call from any thread.
#pragma once

#include <string>
#include <string_view>

namespace kelva::version {

// The UI version defined by the web application, tried in this order:
//   1. config.php:     define('KELVA_UI_VERSION', '<version>')
//      (free white space around the parentheses and the comma, single quotes)
//   2. AboutPage.php:  the same definition
//   3. AboutPage.php:  the banner "KELVA Controller Software V.<version>",
//      optional white space after the dot, the version a digit followed by
//      letters, digits and dots.
// Each pattern is searched once on the raw bytes (leftmost match); the first
// non-empty capture wins. Either text may be empty (file absent). Returns ""
// when none of the three yields a version.
std::string FromPHP(std::string_view configPhp, std::string_view aboutPhp);

// The version of a control runtime program: group 1 of the first match of
// PLC_VER=([0-9][0-9A-Za-z.]*) in the raw bytes, or "" when there is none.
// `bytes` may be a window cut from the start of a longer file (`complete`
// false): a match that runs up to the window's end may be cut ("15.0" of
// "15.0.1"), so it is not taken and "" is returned. The program itself ends
// the marker with a zero byte.
std::string FromRuntime(std::string_view bytes, bool complete);

}  // namespace kelva::version
