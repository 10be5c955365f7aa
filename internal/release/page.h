// The release check: reading the signed release manifest from the maker's
// downloads page.
//
// The page carries one element such as
//   <span id="kelva-updater-latest" data-manifest="BASE64" data-signature="BASE64">
// where data-manifest is the manifest's JSON bytes and data-signature the
// Ed25519 signature (RFC 8032, no pre-hash, no context) of exactly those
// bytes. A manifest is accepted only when the signature verifies with the
// build's public key and it names a version. The error texts are for
// diagnosis, never shown to the user.
#pragma once

#include <chrono>
#include <stop_token>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/model/release.h"
#include "internal/release/settings.h"

namespace kelva::release {

// The payload of the error "the downloads page carries no release manifest",
// which a check reports as "unknown" rather than "offline".
struct NoManifest {};

inline constexpr size_t kPageLimit = 2 * 1024 * 1024;  // bytes of the page that are read
inline constexpr auto kPageTimeout = std::chrono::seconds(15);

// Reads the page at `page` (the built-in address when empty) and returns the
// verified manifest. The exchange ends at `deadline` or after 15 seconds,
// whichever comes first; `stop` cancels it. At most 2 MiB of the body are
// read, without error.
base::Expected<model::Manifest> Fetch(std::stop_token stop, std::chrono::steady_clock::time_point deadline,
                                      const std::string& page, const Settings& settings);

// Finds, verifies and decodes the manifest of a page already read. `key` is
// the raw 32-byte public key.
base::Expected<model::Manifest> Parse(std::string_view page, std::string_view key);

// Strict standard base64: "=" padding required, no other characters, unused
// bits zero.
base::Expected<std::string> DecodeBase64(std::string_view text);

// Whether `signature` is the Ed25519 signature of `message` under the raw
// 32-byte `key`.
bool Verify(std::string_view key, std::string_view message, std::string_view signature);

}  // namespace kelva::release
