// The remote steps of an update around the upload: free space, unpacking,
// the link check before an unpack, verification and pruning of backups.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "internal/archive/archive.h"
#include "internal/base/error.h"
#include "internal/remote/client.h"
#include "internal/remote/sftp.h"

namespace kelva::engine {

inline constexpr std::chrono::seconds kDfLimit{30};
inline constexpr std::chrono::minutes kTarLimit{10};

// Free bytes under /var/www: "df -Pk /var/www", else "df -k /var/www", each
// within kDfLimit. The error is the last attempt's.
base::Expected<int64_t> freeBytes(remote::CommandRunner& run);

// The result of an unpack.
struct Unpacked {
  base::Error err;          // success when empty
  bool mayStillRun = false; // a command reached its limit (or was stopped for printing
                            // more than remote::kMaxOutput); its tar may go on
};

// Unpacks the remote archive `path` into kRoot: "tar -C /var/www/KELVA -xzf
// PATH", else "gzip -dc PATH | tar -C /var/www/KELVA -xf -", each within
// kTarLimit. Refuses a path allowedArchive rejects before running anything.
// Both failing: "CMD1: ERR1\nOUT1\nCMD2: ERR2\nOUT2" (outputs trimmed, their
// control characters blanked, so each stays one line). A first command that
// reached its limit is not followed by the second.
Unpacked extractArchive(remote::CommandRunner& run, const std::string& path);

// The directories below kRoot that unpacking entries with these names
// (relative, directories with a trailing "/") writes into, parents first.
std::vector<std::string> dirsWritten(const std::vector<std::string>& names);

// Fails with "%s is not a directory" when one of the directories that
// unpacking `names` would write into exists as anything but a real
// directory (a symbolic link above all), so tar can never be led outside
// the tree. Missing directories are fine; other lstat errors are returned.
base::Error checkDirs(remote::FileSession& fs, const std::vector<std::string>& names);

// Which of kDatabases exist in kRoot. A missing file is "does not exist";
// any other stat error is returned.
base::Expected<std::vector<std::string>> existingDataFiles(remote::FileSession& fs);

// Hashes every file of the package as installed, then compares the installed
// UI version, then checks every database of `databases` still exists.
// Errors: "%s: %w" (read), "%s does not match this package", the version
// reader's error, "installed version is %q, package is %q", "%s is missing
// after install".
base::Error verifyTree(remote::FileSession& fs, const archive::Info& info,
                       const std::vector<std::string>& databases);

// SHA-256 of a remote file in lower-case hex.
base::Expected<std::string> hashRemote(remote::FileSession& fs, const std::string& path);

// Removes every backup in /var/www other than `keep`; errors are ignored.
void pruneBackups(remote::FileSession& fs, const std::string& keep);

}  // namespace kelva::engine
