// The copy of a settings backup on this PC: a zip archive of the backup's
// files, one Deflate entry per file in ascending byte order of the names,
// all stamped with one time.
//
// The archive is written to a temporary file in the target's folder and
// renamed over the target only once it is complete, so a failure never
// leaves half a file and never touches an existing one. Blocks on the local
// disk; thread-safe (nothing shared between calls).
#pragma once

#include <chrono>
#include <string>

#include "internal/base/error.h"
#include "internal/configure/backup.h"

namespace kelva::configure {

// Writes `files` to `path` (permission bits 0644). Returns
// the first error; on error the temporary file is removed.
base::Error writeZip(const std::string& path, const FileMap& files,
                     std::chrono::system_clock::time_point stamp = std::chrono::system_clock::now());

// Writes `data` to `path` the same way: a temporary file beside it, renamed
// over it once complete. Used for every file this PC keeps (saved reports).
base::Error writeFileAtomic(const std::string& path, const std::string& data);

}  // namespace kelva::configure
