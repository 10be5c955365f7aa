/*
 * Takes, refreshes and releases the configuration lock file through a Device. takeLock first tries
 * an exclusive create. Only when that fails does it compare the file's modification time with the
 * controller's own epoch seconds. It removes and recreates the lock only when the lock is at least
 * kLockStale old and unchanged between two looks. lockContent formats the PC time for the file
 * body, and parseEpoch turns the answer of date into seconds.
 */
#include "internal/configure/lock.h"

#include <charconv>
#include <ctime>

#include "internal/base/format.h"
#include "internal/remote/sftp.h"

namespace kelva::configure {
namespace {

constexpr uint32_t kLockPerm = 0600;
constexpr std::chrono::seconds kDateTimeout{10};

// Whole seconds since the epoch for a device time, so it can be compared with the answer of date
// +%s.
int64_t Seconds(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

std::string lockContent(TimePoint pcNow) {
  const std::time_t t = std::chrono::system_clock::to_time_t(pcNow);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char stamp[32];
  // 32 bytes hold the 20-character stamp plus its terminator.
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return std::string("taken ") + stamp + " by KELVA Updater\n";
}

base::Expected<int64_t> parseEpoch(const std::string& output) {
  std::string_view line = base::TrimSpace(output);
  // Only the first line counts: everything from the first newline on is dropped, then the rest is
  // trimmed again.
  line = base::TrimSpace(line.substr(0, line.find('\n')));
  int64_t v = 0;
  auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), v);
  // An empty line, a non-number or characters after the digits all fail; for "1714558272x",
  // from_chars stops at the x.
  if (line.empty() || ec != std::errc() || end != line.data() + line.size()) {
    return base::Error("the controller's clock answered " + base::Quote(line));
  }
  return v;
}

base::Error Lock::Refresh() {
  return device_.WriteFile(kLockPath, lockContent(clock_.Now()), kLockPerm);
}

void Lock::Release() {
  // After an explicit Release, the destructor's call does nothing, so it never removes a lock that
  // another job took since.
  if (released_) return;
  released_ = true;
  device_.Remove(kLockPath);
}

base::Expected<std::unique_ptr<Lock>> takeLock(Device& device, const base::Clock& clock) {
  if (base::Error err = device.MkdirAll(kJobDir)) return err;
  base::Error created = device.CreateExclusive(kLockPath, lockContent(clock.Now()), kLockPerm);
  if (!created) return std::make_unique<Lock>(device, clock);

  auto held = device.ModTime(kLockPath);
  if (!held) {
    // A create that failed while there is no file to read back means the create itself is broken,
    // not that someone else holds the lock.
    if (remote::FileMissing(held.error())) {
      return base::Error("The lock file could not be created on the controller: " +
                         created.message());
    }
    return base::Error(kLockBusy);
  }
  RunResult date = device.Run("/bin/date +%s", kDateTimeout);
  if (!date.ok()) return base::Error(kLockBusy);
  auto now = parseEpoch(date.Output);
  if (!now) return base::Error(kLockBusy);
  // A lock modified at 1000 and read at 1599 is 599 s old and busy; read at 1600 it is 600 s old
  // and taken over.
  if (*now - Seconds(*held) < kLockStale.count()) return base::Error(kLockBusy);

  // Stale. Taken over only if nobody rewrote it since it was looked at.
  auto again = device.ModTime(kLockPath);
  // A changed or vanished modification time means someone else touched the lock, so this take
  // backs off.
  if (!again || *again != *held) return base::Error(kLockBusy);
  if (base::Error err = device.Remove(kLockPath)) return err;
  // Another taker can win the race between the Remove and this create; losing it is reported as
  // busy.
  if (device.CreateExclusive(kLockPath, lockContent(clock.Now()), kLockPerm)) {
    return base::Error(kLockBusy);
  }
  return std::make_unique<Lock>(device, clock);
}

}  // namespace kelva::configure
