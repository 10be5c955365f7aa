// HTTP GET of the downloads page and of release files, over libcurl.
//
// Only http:// and https:// addresses are fetched (also after a redirect;
// an https address never redirects to plain http), server certificates are
// verified against the system's store plus an optional extra authority, and
// the system's proxy settings apply. At most five redirects are followed.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace kelva::release {

struct GetRequest {
  std::string URL;
  // The whole exchange ends by then (a transport error "timed out").
  std::chrono::steady_clock::time_point Deadline;
  std::stop_token Stop;  // a stop ends the exchange (a transport error "cancelled")
  std::string ExtraCA;   // PEM file trusted besides the system's store, or empty
  // Receives the body of a 200 answer piece by piece; returning false ends
  // the transfer early, which is not an error. Bodies of other answers are
  // not read.
  std::function<bool(std::string_view)> Body;
};

struct GetAnswer {
  long Status = 0;
  std::string StatusText;  // "404 Not Found"
};

// The answer of the last response (after redirects), or a transport error.
base::Expected<GetAnswer> Get(const GetRequest& request);

// Whether the address starts with http:// or https:// (any letter case).
bool IsWebAddress(std::string_view url);

}  // namespace kelva::release
