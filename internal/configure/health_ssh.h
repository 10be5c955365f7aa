// One health read of a controller over SSH: sign in, open the file session,
// ReadHealth, close both. Used by the App's GetHealthStatus.
#pragma once

#include <chrono>
#include <string>

#include "internal/model/health.h"
#include "internal/remote/client.h"

namespace kelva::configure {

struct ControllerHealth {
  model::HealthStatus Health;  // Host always set
  // When the sign-in failed: ClassifyLogin's status ("password_rejected", ...),
  // for the caller's password cache. Empty otherwise.
  std::string LoginStatus;
};

// Dials the canonical host with the login. A failed sign-in gives a record
// with only Host, Error (ClassifyLogin's text) and Detail; a failed file
// session "Could not open a file session." with the error as Detail.
// Otherwise ReadHealth at `now`. Never fails; blocks for the read (up to
// about a minute on a controller that answers slowly). Thread-safe (one
// connection per call).
ControllerHealth ReadControllerHealth(const std::string& host, const remote::Login& login,
                                      std::chrono::system_clock::time_point now);

}  // namespace kelva::configure
