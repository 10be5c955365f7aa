// The configuration lock: one file on the controller that keeps two changes
// from running on it at once, also from two PCs. Configuration jobs and the
// runtime install take it before they change anything and release it after
// their last event.
//
// The file is kLockPath, permission bits 0600, in the folder kJobDir (0700),
// holding "taken <PC time, UTC, RFC 3339>Z by KELVA Updater\n". A lock is
// stale, and is taken over, once it is 600 seconds old by the controller's
// own clock (its modification time against `/bin/date +%s`), so a wrong PC
// clock never decides.
//
// A job that waits long keeps its lock fresh: call Refresh before each long
// step (a switch, a watch, a restore), so the takeover can never fire on a
// job that is still running.
//
// Threading: a Lock uses the Device it was taken on and belongs to the same
// thread; it must not outlive the Device.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "internal/base/error.h"
#include "internal/base/sync.h"
#include "internal/configure/device.h"

namespace kelva::configure {

inline constexpr char kJobDir[] = "/etc/lighttpd/kelva";
inline constexpr char kLockPath[] = "/etc/lighttpd/kelva/lock";
inline constexpr std::chrono::seconds kLockStale{600};
inline constexpr char kLockBusy[] = "Another change is running on this controller.";

// "taken 2024-05-01T10:11:12Z by KELVA Updater\n" for the PC's time.
std::string lockContent(TimePoint pcNow);

// A held lock. Release (or destruction) removes the file once.
class Lock {
 public:
  Lock(Device& device, const base::Clock& clock) : device_(device), clock_(clock) {}
  ~Lock() { Release(); }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

  // Rewrites the lock with the PC's current time, which also gives it a new
  // modification time on the controller. Returns the write's error.
  base::Error Refresh();
  // Removes the lock file, ignoring any error. Later calls do nothing.
  void Release();

 private:
  Device& device_;
  const base::Clock& clock_;
  bool released_ = false;
};

// Takes the lock:
//  1. MkdirAll kJobDir (its error is returned unchanged);
//  2. CreateExclusive the lock; success: done;
//  3. otherwise the lock's ModTime and the controller's clock (`/bin/date
//     +%s`, 10 s); either failing, or the lock younger than 600 s: kLockBusy;
//  4. a stale lock: its ModTime is read again and it is removed only when
//     unchanged (else kLockBusy); the removal's error is returned unchanged;
//     CreateExclusive again, failing: kLockBusy.
// A lock that is not there although it could not be created (the folder is
// not writable, the file system is full) is reported as "The lock file could
// not be created on the controller: " + the error, not as another change.
//
// What remains: two PCs that both find the same stale lock can each pass the
// second look before either removes it; the later one then removes the
// earlier one's fresh lock. The window is one SFTP round trip.
base::Expected<std::unique_ptr<Lock>> takeLock(Device& device,
                                                const base::Clock& clock = base::Clock::Real());

// The first line of `date +%s`'s answer as seconds since 1970; an error for
// anything else.
base::Expected<int64_t> parseEpoch(const std::string& output);

}  // namespace kelva::configure
