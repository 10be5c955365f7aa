// What counts as a controller address.
//
// Every operation that takes a host from the user canonicalises it first and
// uses only the canonical form afterwards (as the password cache key, in
// known_hosts lines, for dialling).
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace kelva::remote {

// The user's text for a bad host, the only error CanonicalHost returns.
inline constexpr char kInvalidHost[] = "Enter a hostname or IPv4 address.";

// Trims the input and returns a dotted-decimal IPv4 address (not loopback,
// multicast or 0.0.0.0) or a lower-cased DNS name without a trailing dot.
// A dotted number that is not a valid address (a part above 255, a leading
// zero) is accepted as a name: Dial refuses such all-numeric names before any
// connection attempt. Pure; thread-safe.
base::Expected<std::string> CanonicalHost(std::string_view input);

// "host:22", with the host in square brackets when it contains a colon: the
// address every connection and every known_hosts operation of this system uses.
std::string Address(std::string_view host, int port = 22);

// True when every dot-separated label of the name is a decimal or 0x… number
// (such as "192.168.010.010", "127.1", "3232238090"): forms the system resolver
// would turn into an address that CanonicalHost never checked. Also true for
// a plain dotted-decimal address; Dial refuses only the other forms.
bool AllNumericName(std::string_view host);

}  // namespace kelva::remote
