// What the programs carry, linked in as binary data: the built front end, the
// web package and the control runtime with its manifest. All stay valid for
// the program's whole life.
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

// The carried runtime's manifest.json and program file (embed/runtime); each
// is empty when this build does not carry it. Hand both to App::setRuntime.
std::string_view RuntimeManifest();
std::string_view RuntimeProgram();

// Gives back the memory pages that hold `data`, a part of this program's
// read-only carried files, once it has been read through (the runtime's
// digest at start): they are read from the program file again when next
// used. False, and nothing is done, for bytes that are not carried.
bool ReleaseCarried(std::string_view data);

}  // namespace kelva::app::program
