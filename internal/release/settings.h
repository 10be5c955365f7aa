// What a build fixes about its own releases. A release build carries the
// maker's signing key and downloads page. A test build (one built without a
// signing key of its own) carries the key the build generated for its tests,
// may name a release page of the simulated plant as its built-in page, and
// trusts one extra certificate authority for it; a release build has neither
// compiled in (see app/README.md, "Build settings").
#pragma once

#include <string>

namespace kelva::release {

struct Settings {
  std::string PublicKey;      // Ed25519 public key, 44 characters of standard base64
  std::string DownloadsPage;  // the built-in downloads page
  std::string ExtraCA;        // test builds only: a PEM file trusted besides the system's store
};

// The values this build was configured with.
Settings BuiltIn();

}  // namespace kelva::release
