// The backup of the installed web application: a gzip-compressed ustar
// archive made on the PC from what it reads over SFTP.
#pragma once

#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/remote/sftp.h"

namespace kelva::engine {

// Writes the backup of kRoot into the open file descriptor `fd` (which stays
// open) and returns the entry names written, in archive order (directories
// with a trailing "/").
//
// The tree is walked top-down in the order the controller lists it. A
// symbolic link at kRoot itself is followed; everything below that is not a
// directory or a regular file (links included) is skipped, as is every data
// file (archive::isDataFile). Directories are stored with mode 0755, files
// with their permission bits masked to 0777 (0644 when zero), owner and group
// 0, and their modification times.
//
// Errors: the first SFTP error (with the path), "unexpected path %s", "%s
// changed while it was being backed up" (fewer bytes than listed), "%s grew
// while it was being backed up" (more), or the archive writer's error. On
// error the content written to `fd` is incomplete.
base::Expected<std::vector<std::string>> writeBackup(remote::FileSession& fs, int fd);

}  // namespace kelva::engine
