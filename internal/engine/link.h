// The engine's seam to one controller: a signed-in connection with its
// command runner and at most one file session.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/base/error.h"
#include "internal/remote/client.h"
#include "internal/remote/sftp.h"

namespace kelva::engine {

// One authenticated connection. Not thread-safe: one thread at a time. The
// file session returned by OpenFiles must be destroyed before the Link.
class Link {
 public:
  virtual ~Link() = default;
  virtual remote::CommandRunner& Commands() = 0;
  // Opens the connection's file session.
  virtual base::Expected<std::unique_ptr<remote::FileSession>> OpenFiles() = 0;
};

// Connects to a canonical host with a login. Errors are those of remote::Dial
// (so remote::ClassifyLogin can word them).
using Dialer = std::function<base::Expected<std::unique_ptr<Link>>(const std::string& host,
                                                                    const remote::Login& login)>;

// A Dialer over remote::Dial and remote::OpenSftp.
Dialer SshDialer();

}  // namespace kelva::engine
