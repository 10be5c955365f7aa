// The pinned host keys store: one OpenSSH known_hosts file that remembers the
// SSH host key of every controller the updater has signed in to.
//
// A host with no line is accepted on first contact (trust on first use); the
// probe pins its key once the host is recognised as a KELVA controller; a
// controller that later presents another key fails with HostKeyChangedError
// until the user trusts the new key (Forget, then a new probe pins it).
//
// Addresses passed in are "host:port" (the host in square brackets when it
// contains a colon), normally remote::Address(host). The store normalises
// them to the OpenSSH form: the bare host for port 22, "[host]:port" otherwise.
//
// Threading: every method may be called from any thread. One lock (mu_)
// guards all access to the file; no method holds it across network traffic.
// A HostKeyCheck works on its own parsed copy of the file, so a Forget during
// a handshake does not affect that handshake.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/remote/known_hosts_file.h"

namespace kelva::remote {

// The payload of the error a connection fails with when a pinned host
// presents another key. Fingerprints are OpenSSH's "SHA256:<unpadded base64>".
struct HostKeyChangedError {
  std::string Address;    // the address dialled, with its port
  std::string Pinned;     // fingerprint of the first pinned key of the address
  std::string Presented;  // fingerprint of the key the controller presented
  // "ssh host key for %s changed: pinned %s, presented %s"
  std::string Message() const;
};

// The OpenSSH normal form of an address: "host" for port 22, "[host]:port"
// otherwise. An address without a port is taken as port 22.
std::string NormalizeAddress(std::string_view address);

// The check one connection uses during its handshake, over the file as it was
// parsed when the check was made. Immutable; safe to use from any thread.
class HostKeyCheck {
 public:
  explicit HostKeyCheck(KnownHostsFile file) : file_(std::move(file)) {}
  // Success when the key matches a pinned key of its type or nothing is
  // pinned for the address; an error carrying HostKeyChangedError when keys
  // are pinned but none of this type matches; the reader's error otherwise
  // (for example a revoked key).
  base::Error Check(const std::string& address, const HostKey& presented) const;

 private:
  KnownHostsFile file_;
};

class KnownHosts {
 public:
  explicit KnownHosts(std::string path) : path_(std::move(path)) {}
  KnownHosts(const KnownHosts&) = delete;
  KnownHosts& operator=(const KnownHosts&) = delete;

  const std::string& path() const { return path_; }

  // Reads and parses the whole file under the lock and returns a check over
  // that copy. A file that cannot be read or parsed gives that error (the
  // connection then fails with it).
  base::Expected<HostKeyCheck> NewCheck() const;

  // Host key algorithms to offer for the address: each pinned key type in
  // file order, "ssh-rsa" expanded to "rsa-sha2-512", "rsa-sha2-256",
  // "ssh-rsa". Empty (use the client's default) when nothing is pinned or the
  // file cannot be read.
  std::vector<std::string> algorithms(const std::string& address) const;

  // True when at least one key type is pinned for the address.
  bool Known(const std::string& address) const;

  // Appends "host type base64\n" unless some key is already pinned for the
  // address (then nothing changes and it succeeds). A file whose last line
  // lacks a line feed gets one first. The file is not created here. On error
  // the file may hold a partial line only if the write itself failed.
  base::Error Pin(const std::string& address, const HostKey& key) const;

  // Drops every line whose first field is the normalised address and writes
  // the other lines (blank lines too) back with line feeds, through
  // "<path>.tmp" (mode 0600) and a rename. On failure the file is unchanged.
  base::Error Forget(const std::string& address) const;

 private:
  // Second fields of lines (with three or more fields) whose first field is
  // the normalised address, in file order; empty for an unreadable file.
  // Requires mu_.
  std::vector<std::string> typesLocked(const std::string& address) const;

  const std::string path_;
  mutable std::mutex mu_;  // guards every access to the file at path_
};

// Creates the folder of `path` (mode 0700, with missing parents) and the file
// (empty, mode 0600) if missing, and returns a store for it.
base::Expected<std::shared_ptr<KnownHosts>> OpenKnownHosts(const std::string& path);

}  // namespace kelva::remote
