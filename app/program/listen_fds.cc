/*
 * Takes a service manager's socket handoff only when it names exactly one socket for this process,
 * and always clears the handoff variables.
 */
#include "app/program/listen_fds.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace kelva::app::program {

int InheritedListenFd() {
  const char* fds = std::getenv("LISTEN_FDS");
  const char* pid = std::getenv("LISTEN_PID");
  bool ours = fds != nullptr && std::string(fds) == "1" &&
              (pid == nullptr || std::string(pid) == std::to_string(::getpid()));
  ::unsetenv("LISTEN_FDS");
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDNAMES");
  // 3 is the first descriptor after stdin, stdout and stderr.
  return ours ? 3 : -1;
}

}  // namespace kelva::app::program
