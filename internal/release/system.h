// The little of the operating system that self-update needs: the running
// program's file, a folder's entries, removing and renaming files, temporary
// files, and starting a program detached. system_posix.cc and
// system_windows.cc implement it; the build picks one. Tests wrap the real
// one to move the "running program" into a folder of their own.
//
// Paths are UTF-8. Nothing here ever removes a folder.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace kelva::release {

// A file being written. Close flushes it to the disk; the file stays.
class WritableFile {
 public:
  virtual ~WritableFile() = default;
  virtual base::Error Write(std::string_view data) = 0;
  virtual base::Error Close() = 0;  // idempotent
  virtual const std::string& Path() const = 0;
};

// A program this one started. Dropping the handle leaves it running.
class Child {
 public:
  virtual ~Child() = default;
  // Waits up to `limit` for the program to end. How it ended ("exit status
  // 3", "signal 11") if it has, nullopt while it still runs.
  virtual std::optional<std::string> WaitEnded(std::chrono::milliseconds limit) = 0;
};

struct DirEntry {
  std::string Name;
  bool Regular = false;  // a plain file, not a link, folder or device
};

class System {
 public:
  virtual ~System() = default;

  // The running program's file, links resolved.
  virtual base::Expected<std::string> Executable() = 0;
  // The user's temporary folder.
  virtual std::string TempDir() = 0;
  // The entries of a folder (without "." and ".."), as lstat sees them.
  virtual base::Expected<std::vector<DirEntry>> List(const std::string& dir) = 0;
  // Whether anything (also a dangling link) has this path.
  virtual bool Exists(const std::string& path) = 0;
  // Whether the path is a regular file itself (a link to one is not).
  virtual bool IsRegularFile(const std::string& path) = 0;
  // Removes a file or a link; never a folder.
  virtual base::Error Remove(const std::string& path) = 0;
  // Renames within one volume, replacing a file of the new name.
  virtual base::Error Rename(const std::string& from, const std::string& to) = 0;
  // Creates prefix + random + suffix in `dir`, exclusively, readable and
  // writable by the user only.
  virtual base::Expected<std::unique_ptr<WritableFile>> CreateTemp(const std::string& dir, const std::string& prefix,
                                                                   const std::string& suffix) = 0;
  // Reads a whole file of at most `limit` bytes.
  virtual base::Expected<std::string> ReadFile(const std::string& path, size_t limit) = 0;
  // Permission bits where the system has them (0755, 0644); elsewhere nothing.
  virtual base::Error SetMode(const std::string& path, int mode) = 0;
  // Starts a program without arguments, in its own folder, detached from
  // this one: its own session, no inherited descriptors or handles, no
  // socket-passing variables (LISTEN_FDS, LISTEN_PID, LISTEN_FDNAMES).
  virtual base::Expected<std::unique_ptr<Child>> Start(const std::string& program) = 0;

  // The real system.
  static System& Real();
};

// Path helpers of this system (on Windows "\" and "/" both separate).
std::string JoinPath(std::string_view dir, std::string_view name);
std::string DirOf(std::string_view path);
std::string BaseOf(std::string_view path);
// Whether two file names are the same name here: byte-equal on POSIX, equal
// without regard to letter case on Windows.
bool SameName(std::string_view a, std::string_view b);
// What the program file's name ends with here: ".exe" on Windows, else "".
extern const char kProgramSuffix[];

}  // namespace kelva::release
