// The libssh state behind a Client, shared with the file session code.
// Private to this package.
#pragma once

#include <libssh/libssh.h>

#include <sys/types.h>

#include <string>

#include "internal/remote/client.h"

namespace kelva::remote {

struct Client::Impl {
  ssh_session session = nullptr;  // owns the socket once connected
  int fd = -1;                    // the TCP socket, for polling; closed by ~Impl
  ino_t socketInode = 0;          // identifies fd's socket
  std::string address;            // "host:22"
  ~Impl();
};

// The session's last error as text ("unknown error" when libssh has none).
std::string SessionError(ssh_session s);

}  // namespace kelva::remote
