/*
 * Runs a TLS server on an ephemeral loopback port. The constructor sets up the context and the
 * listening socket, then starts a thread in Serve, which accepts one connection at a time and
 * passes it to Handle. Handle records GET paths under mu_ and counts handshakes in atomics.
 * answered_ and listen_ belong to the serving thread until the destructor joins it.
 */
#include "internal/tlsconf/loopback_server_test_util.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "internal/certs/testing/cert_maker.h"

namespace kelva::tlsconf::testing {

LoopbackServer::LoopbackServer(ServerOptions options) : options_(std::move(options)) {
  // Static, so every server in the process shares one key and one certificate.
  static const certs::testing::Key key = certs::testing::RSAKey(2048);
  static const std::string der =
      certs::testing::MakeDER({.key = key, .subject = {{"CN", "loopback"}}, .ips = {"127.0.0.1"}});
  ctx_ = SSL_CTX_new(TLS_server_method());
  SSL_CTX_set_security_level(ctx_, 0);
  SSL_CTX_set_min_proto_version(ctx_, options_.minVersion);
  SSL_CTX_set_max_proto_version(ctx_, options_.maxVersion);
  // Security level 0 on the context and in the cipher string lets OpenSSL offer the old versions
  // and weak suites a test asks for.
  if (SSL_CTX_set_cipher_list(ctx_, (options_.ciphers + ":@SECLEVEL=0").c_str()) != 1) std::abort();
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* cert = d2i_X509(nullptr, &p, long(der.size()));
  if (SSL_CTX_use_certificate(ctx_, cert) != 1 || SSL_CTX_use_PrivateKey(ctx_, key.get()) != 1) std::abort();
  X509_free(cert);

  listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // Port 0 from the zeroed address lets the kernel pick a free port; getsockname reads it back.
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 16) != 0) std::abort();
  socklen_t len = sizeof a;
  ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { Serve(); });
}

LoopbackServer::~LoopbackServer() {
  stop_ = true;
  thread_.join();
  if (listen_ >= 0) ::close(listen_);
  SSL_CTX_free(ctx_);
}

std::vector<std::string> LoopbackServer::paths() const {
  std::lock_guard lock(mu_);
  return paths_;
}

void LoopbackServer::Serve() {
  while (!stop_) {
    if (listen_ < 0) return;
    pollfd p{listen_, POLLIN, 0};
    // The 50 ms timeout makes the loop recheck stop_, so the destructor's join does not wait on a
    // quiet socket.
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    Handle(fd);
    ::close(fd);
    // answered_ counts only answered GET requests, so failed handshakes do not bring the closing
    // any nearer.
    if (options_.closeAfterRequests >= 0 && answered_ >= options_.closeAfterRequests) {
      ::close(listen_);  // later connections are refused
      listen_ = -1;
    }
  }
}

void LoopbackServer::Handle(int fd) {
  // A client that connects and sends nothing makes SSL_accept or SSL_read fail after 2 s instead
  // of holding the loop.
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  SSL* ssl = SSL_new(ctx_);
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    ++handshakes_;
    std::string req;
    char buf[4096];
    while (req.find("\r\n\r\n") == std::string::npos) {
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) break;
      req.append(buf, size_t(n));
    }
    if (req.starts_with("GET ")) {
      // The path runs from after "GET " to the next space: "GET /wbm/ HTTP/1.1" gives "/wbm/".
      std::string path = req.substr(4, req.find(' ', 4) - 4);
      {
        std::lock_guard lock(mu_);
        paths_.push_back(path);
      }
      int status = options_.status(path);
      std::string body = "status " + std::to_string(status) + "\n";
      std::string resp = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      SSL_write(ssl, resp.data(), int(resp.size()));
      ++answered_;
    }
    SSL_shutdown(ssl);
  }
  SSL_free(ssl);
  // Clears this thread's OpenSSL error queue so that one connection's failures do not show up on
  // the next.
  ERR_clear_error();
}

}  // namespace kelva::tlsconf::testing
