/*
 * Stands in for the controller's system calls: Sync really flushes, while Reboot only appends a
 * timestamped line to a file under dir_.
 */
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

#include "runtime/platform/system.h"
#include "runtime/strings/strings.h"

namespace kelva::platform {

void StandinSystem::Sync() { sync(); }

int StandinSystem::Reboot() {
  const time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  char line[64];
  const size_t n = strftime(line, sizeof line, strings::Text(strings::kRebootLineFormat), &local);
  // O_APPEND makes each request one append, so requests from several threads add separate lines.
  const int fd = open((dir_ + strings::Text(strings::kRebootFile)).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  const bool ok = write(fd, line, n) == static_cast<ssize_t>(n);
  close(fd);
  return ok ? 0 : -1;
}

}  // namespace kelva::platform
