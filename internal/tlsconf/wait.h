// Waiting on a socket against a context and a deadline, in slices short
// enough to notice a stop request. Internal to this package.
#pragma once

#include <chrono>

#include "internal/base/context.h"

namespace kelva::tlsconf {

// True once the descriptor is ready for `events` (poll's POLLIN/POLLOUT)
// before the deadline and before the context ends.
bool WaitFd(const base::Context& ctx, int fd, short events, std::chrono::steady_clock::time_point deadline);

}  // namespace kelva::tlsconf
