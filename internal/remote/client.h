// SSH connections to controllers and the commands run on them.
//
// Each operation of the updater opens its own connection with Dial, opens at
// most one file session on it (OpenSftp, sftp.h), and closes both when it
// ends, the file session first. Connections are not pooled.
//
// Threading: a Client (and the Sftp opened on it) must be used by one thread
// at a time; different clients are independent. A command's time limit is a
// poll loop against the deadline on the calling thread, so no thread is ever
// left behind a command that outlived its limit.
//
// Guards against a controller that stops answering after sign-in: TCP
// keepalive on every connection (idle 10 s, interval 5 s, 4 probes: a dead
// peer is noticed after about 30 s; TCP_USER_TIMEOUT 60 s for unacknowledged
// data) and libssh's session timeout of 120 s (kOperationTimeout) on its
// blocking calls (channel open, SFTP requests). Command time limits are the
// caller's (OutputTimeout, RunTimeout); Output has none.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "internal/base/error.h"
#include "internal/remote/known_hosts.h"

namespace kelva::remote {

inline constexpr std::chrono::seconds kConnectTimeout{8};     // TCP connect
inline constexpr std::chrono::seconds kHandshakeTimeout{12};  // key exchange + host key + auth
inline constexpr std::chrono::seconds kOperationTimeout{120}; // one blocking call after sign-in

// The credentials one job or operation connects with.
struct Login {
  std::string Password;      // meaningful only when HasPassword
  bool HasPassword = false;  // false: the empty password is tried
  std::shared_ptr<KnownHosts> HostKeys;  // null: keys are neither compared nor pinned
};

// The outcome of one command run by RunTimeout.
struct Result {
  std::string Stdout;
  std::string Stderr;
  int Code = -1;          // exit status; -1 when there is none
  bool TimedOut = false;  // the time limit was reached
  bool OK() const { return Code == 0; }
  bool Ran() const { return Code >= 0; }
  bool NotFound() const { return Code == 127; }
};

// The payload of connection errors from the network layer, so a caller can
// tell a timeout from other failures without reading the text.
struct NetError {
  bool Timeout = false;
};

// What a command may print, stdout and stderr together. Past it the channel
// is closed and the command fails with an error carrying OutputTooLong: like
// a command stopped at its time limit, it may still run on the controller.
inline constexpr size_t kMaxOutput = 1 << 20;
struct OutputTooLong {};

// Runs shell commands on one controller. Client is the real one; tests of
// code above this layer may fake it. Same contract as the free functions
// Output, OutputTimeout and RunTimeout below.
class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  virtual base::Expected<std::string> Output(const std::string& cmd) = 0;
  virtual base::Expected<std::string> OutputTimeout(const std::string& cmd,
                                                    std::chrono::nanoseconds limit) = 0;
  virtual Result RunTimeout(const std::string& cmd, std::chrono::nanoseconds limit,
                            base::Error* err) = 0;
};

// One authenticated SSH connection as root. Move-only in effect (held by
// unique_ptr); the destructor disconnects and closes the socket. Not
// thread-safe: one thread at a time.
class Client : public CommandRunner {
 public:
  struct Impl;
  explicit Client(std::unique_ptr<Impl> impl);
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  base::Expected<std::string> Output(const std::string& cmd) override;
  base::Expected<std::string> OutputTimeout(const std::string& cmd,
                                            std::chrono::nanoseconds limit) override;
  Result RunTimeout(const std::string& cmd, std::chrono::nanoseconds limit,
                    base::Error* err) override;

  const std::string& address() const;  // "host:22"
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

struct Connection {
  std::unique_ptr<Client> client;
  HostKey presented;  // the key the server presented during the handshake
};

// Connects to port 22 of a canonical host as root: TCP connect within 8 s;
// then within 12 s the key exchange, the host key check (with a store: its
// check and its algorithm list for the address; without: any key, default
// algorithms) and authentication (password, then keyboard-interactive
// answering every prompt with the same string; the empty string when
// !HasPassword). Names whose labels are all numeric are refused with a
// "no such host" error before any TCP attempt.
//
// Failures are worded so that ClassifyLogin classifies them: "ssh: unable to
// authenticate: …", "dial tcp …: i/o timeout" (with NetError{Timeout}),
// "dial tcp …: connection refused", "… no route to host", "lookup …: no such
// host", and the host key check's error (HostKeyChangedError payload kept).
// On failure nothing stays open.
base::Expected<Connection> Dial(const std::string& host, const Login& login);

// Every command below reads at most kMaxOutput bytes of output; more fails it
// with "%q printed more than 1 MiB of output and was stopped" (OutputTooLong,
// output dropped).
//
// The command's combined stdout and stderr; a non-zero exit status is an
// error ("Process exited with status N"). No time limit.
base::Expected<std::string> Output(Client& c, const std::string& cmd);

// As Output within `limit`. At the limit the channel is closed (ending the
// remote session) and the error is "%q did not finish within %s" (Go-style
// quoting and duration), output so far dropped.
base::Expected<std::string> OutputTimeout(Client& c, const std::string& cmd,
                                          std::chrono::nanoseconds limit);

// Separate stdout/stderr. An exit status (also non-zero) is no error: Code is
// set and *err stays empty. A signal gives Code -1 and no error. Any other
// failure (no session, connection lost, no exit status) gives Code -1 and
// *err. At the limit: empty outputs, Code -1, TimedOut, and the "did not
// finish within" error. `err` may be null.
Result RunTimeout(Client& c, const std::string& cmd, std::chrono::nanoseconds limit,
                  base::Error* err);

// The status triple a connection failure shows the user.
struct LoginStatus {
  std::string Status;  // "host_key_changed", "password_rejected", "needs_password",
                       // "unreachable", "error"; empty for no error
  std::string Text;    // "The controller's SSH key has changed", "Password was not accepted",
                       // "Password required", "No response", "Could not connect"
  std::string Detail;  // the error's full text
};

// Classifies a Dial error; no error gives three empty strings. `store` is
// accepted for symmetry with the callers and not needed for the decision.
LoginStatus ClassifyLogin(const base::Error& err, const std::string& password,
                          bool hasPassword, const KnownHosts* store);

}  // namespace kelva::remote
