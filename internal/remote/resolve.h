// Name lookup within the connect limit. getaddrinfo has no limit of its own:
// a name server that never answers holds it for the resolver's time-outs and
// retries, far past the 8 seconds a connection may take. So the lookup runs
// on a thread of its own and the caller waits only until its deadline; a
// lookup that outlives the deadline finishes in the background and its
// answer is dropped. Private to this package.
#pragma once

#include <netdb.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "internal/base/error.h"
#include "internal/base/sync.h"

namespace kelva::remote {

using AddrList = std::unique_ptr<addrinfo, void (*)(addrinfo*)>;

// getaddrinfo's contract for port 22: a return code, and on 0 a list to be
// freed with freeaddrinfo. Tests pass a lookup that hangs.
using LookupFunc = std::function<int(const std::string& host, const addrinfo& hints, addrinfo** out)>;
int SystemLookup(const std::string& host, const addrinfo& hints, addrinfo** out);

// The addresses of `host` for port 22, or the error worded for ClassifyLogin:
// "dial tcp: lookup HOST: no such host", "...: no answer from the name
// server: i/o timeout" (the resolver gave up), "...: i/o timeout" (the
// deadline passed first; both with NetError{Timeout}), or the thread's error.
base::Expected<AddrList> LookupWithin(const std::string& host, const addrinfo& hints,
                                      std::chrono::steady_clock::time_point deadline,
                                      const LookupFunc& lookup = SystemLookup,
                                      const base::ThreadStarter& start = base::StartThread);

}  // namespace kelva::remote
