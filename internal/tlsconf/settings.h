// Recognisers of the controller's web server settings: the OpenSSL version
// line, the targets of the links that choose the web mode and the TLS
// profile, and the check of the web server's files against the digests of
// the files as the firmware ships them.
//
// The known files and their digests are a build setting
// (KELVA_LIGHTTPD_SHA256SUMS, a sha256sum listing): builds tested here
// carry the simulated firmware's files; a release for real controllers must
// carry the digests of the firmware it supports.
//
// Pure; thread-safe.
#pragma once

#include <array>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kelva::tlsconf {

// The web server's files under /etc/lighttpd/, in this order. The layout
// check, the configuration backup and the write whitelist use this list.
inline constexpr std::array<std::string_view, 7> kKnownFiles = {
    "lighttpd.conf",   "mode_http.conf",   "mode_https.conf", "mode_http+https.conf",
    "mode_off.conf",   "tls-standard.conf", "tls-strong.conf",
};

struct OpenSSLVersion {
  std::string Version;  // "1.1.1k"; empty when the text names none
  bool TLS13Capable = false;
};

// Finds "OpenSSL <major>.<minor>.<patch><letters>" anywhere in the text.
// Capable from 1.1.1 on (letters play no part); huge numbers count as huge.
OpenSSLVersion ParseOpenSSL(std::string_view text);

// The web mode ("http", "https", "http+https", "off") or TLS profile
// ("standard", "strong") named by the last element of a link target;
// "unknown" for anything else. Relative and absolute targets are the same.
std::string ModeFromLink(std::string_view target);
std::string ProfileFromLink(std::string_view target);

struct Layout {
  std::string Word;                  // "unmodified", "modified" or "unknown"
  std::vector<std::string> Changed;  // names that differ, ascending byte order
};

// Compares the files read (known file name -> bytes) with the digests this
// build accepts. A known file missing from the map gives "unknown" and no
// list, whatever the others hold.
Layout CheckLayout(const std::map<std::string, std::string>& files);

// The digests accepted for a known file (64 lower-case hex characters each);
// empty for a name that is not a known file.
std::vector<std::string_view> AcceptedDigests(std::string_view name);

}  // namespace kelva::tlsconf
