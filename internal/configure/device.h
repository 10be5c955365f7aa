// Device: the controller as a configuration job sees it. Every read, write
// and command of a job goes through one Device, and every write, directory
// creation and removal is first checked against the write whitelist
// (whitelist.h): a path outside it fails with "refusing to write " + path and
// nothing is sent to the controller.
//
// sshDevice (NewSSHDevice) is the real one, over one signed-in SSH
// connection and one file session opened on it. Unit tests of jobs use
// testing/fake_device.h.
//
// Ownership and threading: a Device does not own the connection or the file
// session it was built on; both must outlive it. A Device is used by the one
// thread that runs the job (libssh sessions are not shared between threads).
//
// Failures: every operation reports its failure as its result (an Error, an
// Expected, RunResult.Err); none throws. An operation that fails leaves the
// controller as the failing step left it: a refused path is never touched, a
// failed write may leave a partly written file (WriteFile) or an empty new
// file (CreateExclusive).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "internal/base/error.h"
#include "internal/model/config.h"
#include "internal/remote/client.h"
#include "internal/remote/sftp.h"

namespace kelva::configure {

using TimePoint = std::chrono::system_clock::time_point;

// ReadFile returns at most this many bytes of a file.
inline constexpr size_t kReadLimit = 65536;
// ReadWhole refuses files larger than this.
inline constexpr int64_t kWholeLimit = 16 * 1024 * 1024;

// The answer of Run: the command's output (stdout, then stderr) and, when the
// command could not be run, exited with a status other than 0, was killed or
// did not finish within its time limit, the error. The output is kept in
// every case but the time limit (then it is empty, and TimedOut is set: the
// command may still take effect on the controller).
struct RunResult {
  std::string Output;
  base::Error Err;
  bool TimedOut = false;
  bool ok() const { return !Err; }
};

class Device {
 public:
  virtual ~Device() = default;

  // Creates a new file with this content and permission bits; fails when
  // anything exists at the path (never follows a link there).
  virtual base::Error CreateExclusive(const std::string& path, const std::string& data,
                                      uint32_t perm) = 0;
  // Creates the directory and missing parents, then sets its permission bits
  // to 0700. An existing directory is fine (its bits are set all the same).
  virtual base::Error MkdirAll(const std::string& path) = 0;
  // The file's modification time as the controller's file system reports it
  // (whole seconds, the controller's clock).
  virtual base::Expected<TimePoint> ModTime(const std::string& path) = 0;
  // At most kReadLimit bytes of the file; a longer file gives its first
  // kReadLimit bytes without error.
  virtual base::Expected<std::string> ReadFile(const std::string& path) = 0;
  // The whole file, for what is kept to be written back (backups): fails
  // when the file is larger than kWholeLimit, or when the bytes read differ
  // in number from the size the controller reported before reading ("%s
  // changed while it was being read").
  virtual base::Expected<std::string> ReadWhole(const std::string& path) = 0;
  // The target of a symbolic link.
  virtual base::Expected<std::string> ReadLink(const std::string& path) = 0;
  // Removes a file.
  virtual base::Error Remove(const std::string& path) = 0;
  // Runs a shell command within the time limit (see RunResult). At the limit
  // the command's session is closed and the error is "%q did not finish
  // within %s"; the command may still have taken effect on the controller.
  virtual RunResult Run(const std::string& command, std::chrono::nanoseconds timeout) = 0;
  // The settings read of the controller at time `now` (for the certificate's
  // days left). Never fails: what cannot be read stays at its defaults.
  // Host is empty and SSH.EmptyPassword false (the device does not know how
  // its connection signed in).
  virtual model::ConfigStatus Status(TimePoint now) = 0;
  // Creates or truncates the file, sets its permission bits (before the
  // content is written) and writes the content.
  virtual base::Error WriteFile(const std::string& path, const std::string& data,
                                uint32_t perm) = 0;
};

// The settings reader sshDevice's Status calls, on the device's connection
// and file session.
using StatusReader = std::function<model::ConfigStatus(remote::CommandRunner& commands,
                                                       remote::FileSession& files, TimePoint now)>;

// The real Device over a connection's command runner and its file session.
// Run is remote::RunTimeout (a non-zero exit is the error "Process exited with
// status N"); the file operations are those of the file session, the write
// operations after the whitelist check. `status` is called by Status; when it
// is empty, Status returns a record whose Error says the settings cannot be
// read.
std::unique_ptr<Device> NewSSHDevice(remote::CommandRunner& commands, remote::FileSession& files,
                                     StatusReader status);

}  // namespace kelva::configure
