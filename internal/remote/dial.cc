// Dial: TCP connect, key exchange, host key check and authentication, each
// failure worded so that ClassifyLogin's text rules classify it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/base/crypto.h"
#include "internal/base/format.h"
#include "internal/remote/client_impl.h"
#include "internal/remote/host.h"
#include "internal/remote/resolve.h"

namespace kelva::remote {
namespace {

using Clock = std::chrono::steady_clock;

// TCP keepalive: first probe after 10 s idle, then every 5 s, 4 probes; and
// unacknowledged data fails the socket after 60 s.
constexpr int kKeepIdle = 10, kKeepInterval = 5, kKeepCount = 4;
constexpr unsigned kUserTimeoutMs = 60000;

base::Error Timeout(const std::string& what) {
  return base::Error::With(what + ": i/o timeout", NetError{true});
}

int RemainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : int(left);
}

std::string ConnectErrorText(int err) {
  switch (err) {
    case ECONNREFUSED: return "connection refused";
    case EHOSTUNREACH: return "no route to host";
    case ENETUNREACH: return "network is unreachable";
    case ECONNRESET: return "connection reset by peer";
    default: return base::ToLower(std::strerror(err));
  }
}

void SetKeepalive(int fd) {
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepIdle, sizeof kKeepIdle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepInterval, sizeof kKeepInterval);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kKeepCount, sizeof kKeepCount);
  setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &kUserTimeoutMs, sizeof kUserTimeoutMs);
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// One connect attempt to one resolved address within the deadline.
base::Expected<int> ConnectOne(const addrinfo* ai, const std::string& label,
                               Clock::time_point deadline) {
  int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
  if (fd < 0) return base::Error("dial tcp " + label + ": socket: " + base::ToLower(std::strerror(errno)));
  int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
  int err = rc == 0 ? 0 : errno;
  if (err == EINPROGRESS) {
    while (true) {
      pollfd p{fd, POLLOUT, 0};
      int n = ::poll(&p, 1, RemainingMs(deadline));
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) {
        ::close(fd);
        return Timeout("dial tcp " + label);
      }
      socklen_t len = sizeof err;
      if (n < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      break;
    }
  }
  if (err != 0) {
    ::close(fd);
    if (err == ETIMEDOUT) return Timeout("dial tcp " + label);
    return base::Error("dial tcp " + label + ": connect: " + ConnectErrorText(err));
  }
  SetKeepalive(fd);
  return fd;
}

std::string Label(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = "";
  if (sa->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
    return std::string(buf) + ":22";
  }
  inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof buf);
  return "[" + std::string(buf) + "]:22";
}

base::Expected<int> ConnectTCP(const std::string& host) {
  in_addr dotted{};
  bool literal = inet_pton(AF_INET, host.c_str(), &dotted) == 1;  // strict dotted decimal
  if (!literal && AllNumericName(host)) {
    // The resolver would read such names as inet_aton numbers (127.1,
    // 192.168.010.010) that CanonicalHost never checked.
    return base::Error("dial tcp: lookup " + host + ": no such host");
  }
  // The connect limit covers the name lookup too.
  auto deadline = Clock::now() + kConnectTimeout;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | (literal ? AI_NUMERICHOST : 0);
  base::Expected<AddrList> list = LookupWithin(host, hints, deadline);
  if (!list) return list.error();
  base::Expected<int> result = base::Error("dial tcp: lookup " + host + ": no such host");
  for (addrinfo* ai = list->get(); ai != nullptr; ai = ai->ai_next) {
    result = ConnectOne(ai, Label(ai->ai_addr), deadline);
    if (result || Clock::now() >= deadline) break;
  }
  return result;
}

// Waits until the socket is readable or a short slice passes, so libssh's
// non-blocking calls can be retried; false once the deadline has passed.
bool WaitSlice(int fd, Clock::time_point deadline) {
  int left = RemainingMs(deadline);
  if (left == 0) return false;
  pollfd p{fd, POLLIN, 0};
  ::poll(&p, 1, left < 50 ? left : 50);
  return true;
}

base::Expected<HostKey> PresentedKey(ssh_session s) {
  ssh_key key = nullptr;
  if (ssh_get_server_publickey(s, &key) != SSH_OK) {
    return base::Error("ssh: handshake failed: no host key: " + SessionError(s));
  }
  char* b64 = nullptr;
  int rc = ssh_pki_export_pubkey_base64(key, &b64);
  ssh_key_free(key);
  if (rc != SSH_OK || !b64) return base::Error("ssh: handshake failed: unreadable host key");
  auto bytes = base::Base64Decode(b64);
  ssh_string_free_char(b64);
  if (!bytes) return base::Error("ssh: handshake failed: unreadable host key");
  auto parsed = KeyFromBlob(std::move(*bytes));
  if (!parsed) return base::Error::Wrap("ssh: handshake failed", parsed.error());
  return parsed;
}

// Password, then keyboard-interactive with the same answer to every prompt.
base::Error Authenticate(ssh_session s, int fd, const std::string& password, Clock::time_point deadline) {
  int rc;
  while ((rc = ssh_userauth_password(s, nullptr, password.c_str())) == SSH_AUTH_AGAIN) {
    if (!WaitSlice(fd, deadline)) return Timeout("ssh: authentication");
  }
  if (rc == SSH_AUTH_SUCCESS) return {};
  if (rc == SSH_AUTH_ERROR) return base::Error("ssh: authentication failed: " + SessionError(s));
  std::string denied = SessionError(s);
  while (true) {
    rc = ssh_userauth_kbdint(s, nullptr, nullptr);
    if (rc == SSH_AUTH_AGAIN) {
      if (!WaitSlice(fd, deadline)) return Timeout("ssh: authentication");
      continue;
    }
    if (rc != SSH_AUTH_INFO) break;
    int prompts = ssh_userauth_kbdint_getnprompts(s);
    for (int i = 0; i < prompts; ++i) {
      if (ssh_userauth_kbdint_setanswer(s, unsigned(i), password.c_str()) < 0) {
        return base::Error("ssh: authentication failed: " + SessionError(s));
      }
    }
  }
  if (rc == SSH_AUTH_SUCCESS) return {};
  if (rc == SSH_AUTH_ERROR) return base::Error("ssh: authentication failed: " + SessionError(s));
  // Denied (or partial success that still needs another method) by both.
  return base::Error("ssh: unable to authenticate: " + SessionError(s) +
                     (denied.empty() ? "" : " (password: " + denied + ")"));
}

}  // namespace

std::string SessionError(ssh_session s) {
  // libssh's text quotes what the server sent (the methods it offers, its
  // disconnect message): no line breaks of the server's in our details.
  const char* e = ssh_get_error(s);
  return (e && *e) ? base::BlankControls(e) : "unknown error";
}

Client::Impl::~Impl() {
  if (session) {
    ssh_disconnect(session);
    ssh_free(session);
  }
  // libssh leaves a socket handed over with SSH_OPTIONS_FD open. Close it
  // only if the number still names our socket: should libssh have closed it,
  // another thread may own that number by now.
  struct stat st {};
  if (fd >= 0 && ::fstat(fd, &st) == 0 && st.st_ino == socketInode) ::close(fd);
}

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::~Client() = default;
const std::string& Client::address() const { return impl_->address; }

base::Expected<Connection> Dial(const std::string& host, const Login& login) {
  const std::string address = Address(host);
  std::optional<HostKeyCheck> check;
  std::vector<std::string> algorithms;
  if (login.HostKeys) {
    auto made = login.HostKeys->NewCheck();
    if (!made) return made.error();
    check.emplace(std::move(*made));
    algorithms = login.HostKeys->algorithms(address);
  }

  auto fd = ConnectTCP(host);
  if (!fd) return fd.error();
  auto impl = std::make_unique<Client::Impl>();
  impl->fd = *fd;
  struct stat st {};
  if (::fstat(*fd, &st) == 0) impl->socketInode = st.st_ino;
  impl->address = address;
  impl->session = ssh_new();
  if (!impl->session) return base::Error("ssh: out of memory");
  ssh_session s = impl->session;

  const auto deadline = std::chrono::steady_clock::now() + kHandshakeTimeout;
  bool no = false;
  int port = 22;
  long opTimeout = long(kOperationTimeout.count());
  socket_t sock = *fd;
  if (ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no) < 0 ||
      ssh_options_set(s, SSH_OPTIONS_HOST, host.c_str()) < 0 ||
      ssh_options_set(s, SSH_OPTIONS_PORT, &port) < 0 ||
      ssh_options_set(s, SSH_OPTIONS_USER, "root") < 0 ||
      // Our own store decides about host keys; keep libssh away from the
      // user's OpenSSH files, which it would otherwise read for algorithms.
      ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, "/dev/null") < 0 ||
      ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null") < 0 ||
      ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &opTimeout) < 0 ||
      ssh_options_set(s, SSH_OPTIONS_FD, &sock) < 0) {
    return base::Error("ssh: setting options: " + SessionError(s));
  }
  if (!algorithms.empty()) {
    std::string list;
    for (const auto& a : algorithms) list += (list.empty() ? "" : ",") + a;
    if (ssh_options_set(s, SSH_OPTIONS_HOSTKEYS, list.c_str()) < 0) {
      // libssh knows none of the pinned types: offer its defaults; the check
      // below still refuses any key that is not the pinned one.
    }
  }

  ssh_set_blocking(s, 0);
  int rc;
  while ((rc = ssh_connect(s)) == SSH_AGAIN) {
    if (!WaitSlice(impl->fd, deadline)) return Timeout("ssh: handshake failed: read tcp " + address);
  }
  if (rc != SSH_OK) return base::Error("ssh: handshake failed: " + SessionError(s));

  auto presented = PresentedKey(s);
  if (!presented) return presented.error();
  if (check) {
    if (base::Error err = check->Check(address, *presented)) {
      return base::Error::Wrap("ssh: handshake failed", err);
    }
  }
  if (base::Error err = Authenticate(s, impl->fd, login.HasPassword ? login.Password : "", deadline)) {
    return err;
  }
  ssh_set_blocking(s, 1);
  return Connection{std::make_unique<Client>(std::move(impl)), std::move(*presented)};
}

LoginStatus ClassifyLogin(const base::Error& err, const std::string& /*password*/, bool hasPassword,
                          const KnownHosts* /*store*/) {
  if (!err) return {};
  const std::string& detail = err.message();
  if (err.As<HostKeyChangedError>()) {
    return {"host_key_changed", "The controller's SSH key has changed", detail};
  }
  std::string text = base::ToLower(detail);
  auto has = [&](const char* word) { return text.find(word) != std::string::npos; };
  if (has("authenticate") || has("permission denied") || has("no supported methods")) {
    if (hasPassword) return {"password_rejected", "Password was not accepted", detail};
    return {"needs_password", "Password required", detail};
  }
  const NetError* net = err.As<NetError>();
  if ((net && net->Timeout) || has("connection refused") || has("i/o timeout") || has("no route") ||
      has("network is unreachable") || has("connection reset") || has("no such host")) {
    return {"unreachable", "No response", detail};
  }
  return {"error", "Could not connect", detail};
}

}  // namespace kelva::remote
