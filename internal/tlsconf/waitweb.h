// Waiting for a controller's web pages to answer, as the TLS profile change
// does before and after it switches the web server.
//
// One check asks, in order, for "/wbm/" (the controller maker's web-based
// management) and "/KELVA/MainMenu.php" (the KELVA main menu). A transport
// error (no connection, TLS failure, timeout) fails the check with that
// error; a status of 500 or above fails it with "PATH answered CODE". Any
// other final answer (redirects are followed, 401 and 404 count) is an
// answer. Success needs two good checks in a row, about one interval apart.
//
// The HTTP client is made once for the whole wait (so connections are kept
// between checks) and closed when it ends: 5 seconds per request, TLS 1.2 or
// newer, certificate and host name not verified, HTTP and HTTPS only, no
// proxy. A base whose host is an all-numeric name that is not an IPv4
// address is never sent to the resolver: each check fails with "no such
// host".
//
// Blocks the calling thread for up to the timeout (plus one request);
// thread-safe (nothing shared between calls).
#pragma once

#include <chrono>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace kelva::tlsconf {

struct WaitOptions {
  std::chrono::milliseconds interval{1000};  // between checks
  std::chrono::milliseconds request{5000};   // one request's limit
};

// No error once the pages answered twice in a row within `timeout`. Else
// the last check's error, "answered only once within <timeout>" when only
// the last check was good, or the context's error ("context canceled",
// "context deadline exceeded") when it ended first. `base` is
// "https://" + host.
base::Error WaitWeb(const base::Context& ctx, const std::string& baseUrl, std::chrono::nanoseconds timeout,
                    const WaitOptions& options = {});

}  // namespace kelva::tlsconf
