// The settings reader: how a controller's web server and SSH service are set
// up, and whether the web server's files are still the ones the firmware
// shipped. Read-only: nothing on the controller is changed by a read.
//
// Read runs a fixed list of commands (each with a 10-second limit) over one
// SSH connection and reads two links and the seven known files over the
// file session of that connection:
//   1. /etc/config-tools/get_typelabel_value ORDER          -> Model
//   2. /etc/config-tools/get_coupler_details firmware-revision -> Firmware
//   3. hostname                                             -> Hostname
//   4. /usr/sbin/lighttpd -v                                -> Lighttpd
//   5. /etc/config-tools/get_ssh_config state | root-access-state |
//      password-request-state                               -> SSH words
//   6. openssl version                                      -> OpenSSL, TLS13Capable
//   7. openssl x509 -in /etc/lighttpd/https-cert.pem        -> Certificate
//   8. link /etc/lighttpd/mode.conf                         -> WebMode
//   9. link /etc/lighttpd/tls.conf                          -> TLSProfile
//  10. the known files, at most 64 KiB each                 -> Layout, Changed
// The certificate file also holds the web server's private key: it is never
// fetched; the controller's openssl prints the certificate alone, and only
// CERTIFICATE blocks of that answer are read.
#pragma once

#include <array>
#include <chrono>
#include <string>
#include <string_view>

#include "internal/model/config.h"
#include "internal/remote/client.h"
#include "internal/remote/sftp.h"

namespace kelva::configure {

inline constexpr std::chrono::seconds kReadCommandLimit{10};

// The command lines of a read, in the order Read runs them (steps 1-7).
enum ReadCommand { kModel, kFirmware, kHostname, kLighttpd, kSSHState, kSSHRoot, kSSHPassword, kOpenSSL, kCertificate };
inline constexpr std::array<std::string_view, 9> kReadCommands = {
    "/etc/config-tools/get_typelabel_value ORDER",
    "/etc/config-tools/get_coupler_details firmware-revision",
    "hostname",
    "/usr/sbin/lighttpd -v",
    "/etc/config-tools/get_ssh_config state",
    "/etc/config-tools/get_ssh_config root-access-state",
    "/etc/config-tools/get_ssh_config password-request-state",
    "openssl version",
    "openssl x509 -in /etc/lighttpd/https-cert.pem",
};
inline constexpr size_t kKnownFileLimit = 65536;  // bytes read of each known file

// Reads the settings over an open connection and its file session; `now`
// only counts the certificate's days left. Never fails: a failing command
// counts as empty output, a missing link or an unreadable file leaves its
// fields at their defaults (WebMode, TLSProfile and Layout "unknown"). Host,
// Error, Detail and SSH.EmptyPassword are left for the caller. Blocks for the
// commands' time (at most ten limits of 10 s when every command hangs). Uses
// the client and the session from the calling thread only.
model::ConfigStatus Read(remote::CommandRunner& client, remote::FileSession& files,
                         std::chrono::system_clock::time_point now);

// The first line of a command's answer: trimmed, cut at the first line feed,
// trimmed again.
std::string firstLine(std::string_view output);

// A whole settings read of a canonical host: sign in with the login, open the
// file session, Read, close both (the file session first). On a connection
// failure the record carries ClassifyLogin's text as Error and the error as
// Detail, and `loginStatus` its status word (for the password cache: a
// "password_rejected" drops the cached password); "Could not open a file
// session." when the file session fails. Host and SSH.EmptyPassword are left
// for the caller. Thread-safe (one connection per call).
struct ControllerRead {
  model::ConfigStatus status;
  std::string loginStatus;  // ClassifyLogin's status on a connection failure
};
ControllerRead ReadController(const std::string& host, const remote::Login& login,
                              std::chrono::system_clock::time_point now);

}  // namespace kelva::configure
