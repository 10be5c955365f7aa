// The bound operations: the one entry through which both shells call the App
// by name with JSON arguments.
//
// CallBound never throws. Every call gets either a result or an error text:
// unknown names, a wrong number of arguments or arguments of the wrong type
// are errors; so is any failure inside the operation. Operations without a
// result give JSON null. Every string of a result or an error is valid UTF-8
// (controller bytes that are not become U+FFFD), so writing it never fails. Thread-safe: the shells call it from a thread of
// their own per call.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/core/app.h"
#include "internal/base/error.h"
#include "internal/model/model.h"

namespace kelva::app {

// `args` must be a JSON array with the operation's arguments in order.
base::Expected<model::Json> CallBound(App& app, std::string_view name, const model::Json& args);

// The names the App exports, in alphabetical order.
std::vector<std::string> BoundNames();

}  // namespace kelva::app
