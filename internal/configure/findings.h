// Findings and actions for a controller's settings: what is wrong or worth
// knowing about its web server, TLS, certificate and SSH (from a settings
// read and a TLS check), and which configuration jobs the updater offers for
// it. Each finding that an offered job would cure names that job (Fix) or,
// when the job cannot run now, why not (FixBlocked), through the fix table
// of model/finding.h.
//
// Pure functions of the two records; thread-safe.
#pragma once

#include <string>
#include <vector>

#include "internal/model/config.h"
#include "internal/model/finding.h"

namespace kelva::configure {

// The findings in the order of their table, then stably sorted by severity
// (high, medium, low, info), with fixes attached from Actions of the same
// records. Every finding here has Category "security". TLS findings need a
// report without error and with protocol results; certificate findings use
// the settings' certificate, else the report's.
std::vector<model::Finding> Findings(const model::ConfigStatus& settings, const model::TLSReport& report);

// The TLS profile change offered for the current profile: "tls-strong"
// ("Switch to Strong") on "standard", "tls-standard" ("Switch back to
// Standard") on "strong", nothing otherwise. Available exactly when
// profileReason gives no reason. The job decides again on fresh data.
std::vector<model::Action> Actions(const model::ConfigStatus& settings, const model::TLSReport& report);

// Why a change to the target profile ("strong" or "standard") may not run,
// the first of these that applies; empty when it may:
//   the settings carry an error; the layout is not "unmodified"; the
//   profile is already the target; the profile is not recognised; the report
//   carries an error or has no protocol results; for "strong", no
//   certificate or a certificate that is not RSA.
// The TLS profile change job asks it again on the records it reads itself.
std::string profileReason(const model::ConfigStatus& settings, const model::TLSReport& report,
                          const std::string& target);

}  // namespace kelva::configure
