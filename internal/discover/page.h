// The web page check of discovery: does a host serve the KELVA main menu?
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace kelva::discover {

// True when GET https://HOST/KELVA/MainMenu.php, or failing that the same
// over http://, answers 200 with a body (first 512 KiB) naming
// "KELVA™ Controls" or "KELVA&trade; Controls". 8 s for the whole check,
// 4 s per request; certificates are not verified, no proxy is used, HTTP/1.1
// only. Any failure counts as false. Thread-safe.
bool HasKELVAPage(const std::string& host);

struct PageCheckLimits {
  std::chrono::milliseconds Overall{8000};
  std::chrono::milliseconds PerRequest{4000};
  size_t BodyCap = 524288;
};

// The two addresses HasKELVAPage tries for a host, https first. None for a
// name whose labels are all numeric but that is not a dotted-decimal address
// ("127.1", "3232238090", "10.0.0.010"): the resolver would turn it into an
// address nobody checked.
std::vector<std::string> PageURLs(const std::string& host);

// HasKELVAPage over explicit URLs tried in order (tests use loopback ports).
bool HasKELVAPageAt(const std::vector<std::string>& urls, const PageCheckLimits& limits = {});

}  // namespace kelva::discover
