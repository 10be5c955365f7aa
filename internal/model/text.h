// The one boundary every result and event crosses on its way to the front
// end: controller text (a version read from a file saved in Latin-1, a file
// name, a command's message) may hold bytes that are not UTF-8, and a JSON
// writer that meets them fails. The bound-operation dispatcher and App::emit
// repair their JSON with ValidText; the shells write it with DumpJSON, which
// never fails on text.
#pragma once

#include <string>

#include "internal/model/model.h"

namespace kelva::model {

// True when every string of the value (object keys included) is valid UTF-8.
bool HasValidText(const Json& j);

// The value with every string (and object key) made valid UTF-8 by
// base::ValidUTF8. Structure, key order and non-string values are kept.
Json ValidText(Json j);

// The compact JSON text of the value; a byte that is not UTF-8 is written as
// U+FFFD instead of failing.
std::string DumpJSON(const Json& j);

}  // namespace kelva::model
