// Putting a downloaded release in place of the running program, and the
// clean-up of what an earlier self-update left behind.
//
// In a writable folder the running program is renamed to NAME.old (or
// NAME (2).old … NAME (99).old), a marker .kelva-updater-cleanup names it,
// the new file takes the program's place (KELVA-Updater-<version> when the
// running file follows that naming scheme, else the running file's own
// name), and the new program is started detached. Its clean-up at start
// removes the old file and the marker. Every failure leaves the running
// program file where it was. A folder that cannot be written is not an
// error: the download stays where it is and the user is told to put it in
// place.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/release/system.h"

namespace kelva::release {

// What Apply did.
struct Applied {
  bool Started = false;
  std::string Path;     // the new program (started), or the downloaded file (not started)
  std::string Message;  // for the user, when not started
  base::Error Error;

  // When started: what putting the previous program back needs.
  std::string Running, Old, Marker;
  std::unique_ptr<Child> Program;
};

// The running program's file with links resolved.
base::Expected<std::string> Target(System& sys);

// The folder for a download: the running program's when it is writable,
// else the user's temporary folder.
std::string downloadDir(System& sys);

// Whether a file can be created (and is removed again) in `dir`.
bool writableDir(System& sys, const std::string& dir);

// Whether a program file name follows the naming scheme KELVA-Updater-<version>
// (with ".exe" on Windows, where letter case does not count).
bool followsNamingScheme(std::string_view name);

// `path`, or the first of "NAME (2).old" … "NAME (99).old" that does not
// exist when it does (all taken: `path`). `path` ends in ".old".
std::string unique(System& sys, const std::string& path);

// Swaps the downloaded file (of release `version`) in and starts it.
Applied Apply(System& sys, const std::string& downloaded, const std::string& version);

// After a started Apply: waits up to `limit` (the time before this program
// quits). A new program that ended by then did not take over: the swap is
// undone and the error says how it ended.
base::Error Confirm(System& sys, Applied& applied, std::chrono::milliseconds limit);

// At every start: removes the previous program named by the marker and
// every leftover (a regular file of this folder matching the leftover
// pattern, never the running program, never a folder or a link), in up to
// `attempts` rounds `pause` apart until the marker's file is gone.
void CleanupOld(System& sys, std::stop_token stop, int attempts = 60,
                std::chrono::milliseconds pause = std::chrono::milliseconds(500));

// One round of CleanupOld in `dir` for the program `running`; true when the
// marker's work is done.
bool cleanupIn(System& sys, const std::string& dir, const std::string& running);

}  // namespace kelva::release
