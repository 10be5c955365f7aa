// What the programs carry: the built front end and the web package, linked
// in as binary data. Both stay valid for the program's whole life.
#pragma once

#include <optional>
#include <string_view>

#include "internal/base/error.h"

namespace kelva::app::program {

// A front-end file by its path under frontend/dist ("index.html"), or nullopt.
std::optional<std::string_view> FrontendAsset(std::string_view path);

// Fails when the carried front end lacks its page: the program cannot open.
base::Error CheckFrontend();

// The carried web package (a gzip tar).
std::string_view WebPackage();

}  // namespace kelva::app::program
