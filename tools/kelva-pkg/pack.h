// Packing a directory into a KELVA web package, reproducibly.
//
// The package lists every directory first, then every regular file, each
// group in byte order of its relative path, then MANIFEST.sha256 (the SHA-256
// of every file) last; owner and group 0, modification time 0, modes 0755
// for directories and 0644 for files, gzip without a time stamp. The same
// tree always gives the same bytes. A MANIFEST.sha256 at the top of the
// directory is not packed: the package's own manifest takes its place.
#pragma once

#include <filesystem>
#include <string>

#include "internal/base/error.h"

namespace kelva::pkg {

// The package bytes for the tree under `dir`, or why it cannot be packed:
// a file that is neither a regular file nor a directory ("%s: unsupported
// archive entry"), a file above the size limit ("%s: unexpected size"), a
// read error, or whatever archive::Inspect refuses in the result (the
// package is inspected before it is returned). Reads only under `dir`;
// symbolic links are refused, never followed.
base::Expected<std::string> PackDirectory(const std::filesystem::path& dir);

}  // namespace kelva::pkg
