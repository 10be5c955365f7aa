/*
 * Connects TCP sockets and runs single OpenSSL handshakes for the TLS check. ConnectTCP opens a
 * non-blocking socket; it and the handshake loop of ProbeOpenSSL both wait through WaitFd, which
 * polls in slices of at most 100 ms so that a stop request or the earlier of two deadlines ends
 * any wait. OpenSSLPool builds, once per process, the TLS 1.0-1.2 suites the client can offer.
 * ProbeOpenSSL takes OpenSSL suite names, such as the pool's, and reports whether the server
 * completed the handshake, the negotiated suite and, when asked, the leaf certificate as DER. Each
 * probe owns its context, socket and SSL objects and frees them before returning.
 */
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "internal/tlsconf/probe.h"
#include "internal/tlsconf/wait.h"

namespace kelva::tlsconf {

using Clock = std::chrono::steady_clock;

// Waits until the earlier of both deadlines. Returns true as soon as poll reports any event on the
// descriptor; false on a stop request, a passed deadline or a poll failure other than EINTR.
bool WaitFd(const base::Context& ctx, int fd, short events, Clock::time_point deadline) {
  deadline = std::min(deadline, ctx.Deadline());
  while (true) {
    if (ctx.Stop().stop_requested()) return false;
    // Truncated to whole milliseconds: 0.9 ms left counts as 0 and ends the wait instead of
    // polling with a zero timeout.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    // Short slices, so a stop request is seen quickly.
    pollfd p{fd, events, 0};
    // With 250 ms left the polls run for 100, 100 and 50 ms, checking for a stop request between
    // them.
    int n = ::poll(&p, 1, int(std::min<long long>(left, 100)));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

base::Expected<int> ConnectTCP(const base::Context& ctx, const Target& t, std::chrono::nanoseconds limit) {
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(limit);
  int fd = ::socket(t.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Error(std::string("socket: ") + strerror(errno));
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // A non-blocking connect can still finish at once; that descriptor is returned without waiting.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&t.addr), t.len) == 0) return fd;
  if (errno != EINPROGRESS) {
    int e = errno;
    ::close(fd);
    return base::Error(std::string("connect: ") + strerror(e));
  }
  if (!WaitFd(ctx, fd, POLLOUT, deadline)) {
    ::close(fd);
    // The context's own error is preferred, so a stopped or expired caller reads as such rather
    // than as a timeout.
    if (!ctx.Err().empty()) return base::Error(ctx.Err());
    return base::Error("connect: i/o timeout");
  }
  int err = 0;
  socklen_t len = sizeof err;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
  if (err != 0) {
    ::close(fd);
    return base::Error(std::string("connect: ") + strerror(err));
  }
  return fd;
}

namespace {

// The suites left out of the pool: DHE is not probed, and PSK, SRP,
// anonymous and NULL suites cannot complete against a web server's
// certificate.
constexpr char kPoolRule[] = "ALL:!aNULL:!eNULL:!kDHE:!PSK:!SRP:!aDSS:@SECLEVEL=0";

struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};

}  // namespace

const std::vector<Suite>& OpenSSLPool() {
  // A function-local static: built once, on first call, even when called from several threads.
  static const std::vector<Suite> pool = [] {
    std::vector<Suite> out;
    std::unique_ptr<SSL_CTX, CtxFree> ctx(SSL_CTX_new(TLS_client_method()));
    // A failure here caches an empty pool for the life of the process.
    if (!ctx) return out;
    SSL_CTX_set_security_level(ctx.get(), 0);
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_VERSION);
    SSL_CTX_set_max_proto_version(ctx.get(), TLS1_2_VERSION);
    // "@SECLEVEL=0" in the rule keeps suites that a higher security level would drop out of the
    // list.
    if (SSL_CTX_set_cipher_list(ctx.get(), kPoolRule) != 1) return out;
    STACK_OF(SSL_CIPHER)* list = SSL_CTX_get_ciphers(ctx.get());
    for (int i = 0; i < sk_SSL_CIPHER_num(list); ++i) {
      const SSL_CIPHER* c = sk_SSL_CIPHER_value(list, i);
      // TLS 1.3 suites are offered by the TLS 1.3 probe on their own.
      if (std::strcmp(SSL_CIPHER_get_version(c), "TLSv1.3") == 0) continue;
      const char* iana = SSL_CIPHER_standard_name(c);
      if (iana == nullptr) continue;
      out.push_back({iana, SSL_CIPHER_get_name(c)});
    }
    // Clears whatever the list parsing left in this thread's OpenSSL error queue, so no later
    // OpenSSL call on the thread reads it.
    ERR_clear_error();
    return out;
  }();
  return pool;
}

Outcome ProbeOpenSSL(const base::Context& outer, const Target& t, int minVersion, int maxVersion,
                     const std::vector<std::string>& suites, bool wantCert) {
  Outcome out;
  // One 5-second limit, counted from here, covers both the connect and the handshake.
  base::Context ctx = outer.WithTimeout(kHandshakeLimit);
  std::unique_ptr<SSL_CTX, CtxFree> sctx(SSL_CTX_new(TLS_client_method()));
  if (!sctx) return out;
  SSL_CTX_set_security_level(sctx.get(), 0);
  SSL_CTX_set_verify(sctx.get(), SSL_VERIFY_NONE, nullptr);
  // A probe transfers nothing: servers without secure renegotiation count.
  SSL_CTX_set_options(sctx.get(), SSL_OP_LEGACY_SERVER_CONNECT | SSL_OP_NO_TICKET);
  SSL_CTX_set_min_proto_version(sctx.get(), minVersion);
  SSL_CTX_set_max_proto_version(sctx.get(), maxVersion);
  // Below TLS 1.3 only the given suites are offered: {"AES128-SHA", "AES256-SHA"} gives
  // "AES128-SHA:AES256-SHA:@SECLEVEL=0". A TLS 1.3 maximum ignores the list and offers OpenSSL's
  // TLS 1.3 suites. An empty list, or one in which OpenSSL finds no suite, counts as refused.
  if (maxVersion < TLS1_3_VERSION) {
    std::string list;
    for (const auto& s : suites) list += s + ":";
    list += "@SECLEVEL=0";
    if (suites.empty() || SSL_CTX_set_cipher_list(sctx.get(), list.c_str()) != 1) {
      ERR_clear_error();
      return out;
    }
  }
  base::Expected<int> fd = ConnectTCP(ctx, t, kConnectLimit);
  if (!fd) return out;
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(sctx.get()));
  if (!ssl) {
    ::close(*fd);
    return out;
  }
  SSL_set_fd(ssl.get(), *fd);
  if (!t.serverName.empty()) SSL_set_tlsext_host_name(ssl.get(), t.serverName.c_str());
  const auto deadline = ctx.Deadline();  // connect and handshake share the probe's limit
  bool done = false;
  while (true) {
    int rc = SSL_connect(ssl.get());
    if (rc == 1) {
      done = true;
      break;
    }
    int e = SSL_get_error(ssl.get(), rc);
    // Any other error, such as an alert or a closed connection, ends the loop with done false.
    short events = e == SSL_ERROR_WANT_READ ? POLLIN : e == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
    if (events == 0 || !WaitFd(ctx, *fd, events, deadline)) break;
  }
  if (done) {
    out.accepted = true;
    if (const SSL_CIPHER* c = SSL_get_current_cipher(ssl.get())) {
      const char* iana = SSL_CIPHER_standard_name(c);
      out.suite = iana ? iana : SSL_CIPHER_get_name(c);
    }
    if (wantCert) {
      // The get0 call takes no reference, so nothing here frees the certificate; i2d_X509
      // allocates the DER buffer itself, freed below.
      if (X509* leaf = SSL_get0_peer_certificate(ssl.get())) {
        unsigned char* der = nullptr;
        int n = i2d_X509(leaf, &der);
        if (n > 0) out.certDER.assign(reinterpret_cast<char*>(der), size_t(n));
        OPENSSL_free(der);
      }
    }
    SSL_shutdown(ssl.get());  // one close_notify, not waited for
  }
  ERR_clear_error();
  // The SSL object is freed before the descriptor is closed; SSL_set_fd does not take ownership of
  // the descriptor, so it is closed here.
  ssl.reset();
  ::close(*fd);
  return out;
}

}  // namespace kelva::tlsconf
