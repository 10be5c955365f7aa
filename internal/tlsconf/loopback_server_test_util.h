// A small HTTPS server on 127.0.0.1 for the tests of this package: TLS
// versions and cipher suites as asked, one connection at a time, every
// answer with "Connection: close" and the status the test chooses per path.
// It can stop listening after a number of requests, so later connections are
// refused. Runs on a thread of its own until destroyed.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kelva::tlsconf::testing {

struct ServerOptions {
  int minVersion = TLS1_2_VERSION;
  int maxVersion = TLS1_3_VERSION;
  std::string ciphers = "DEFAULT";  // TLS 1.2 and below, OpenSSL's syntax
  std::function<int(const std::string& path)> status = [](const std::string&) { return 200; };
  int closeAfterRequests = -1;  // stop listening after this many answers (-1: never)
};

class LoopbackServer {
 public:
  explicit LoopbackServer(ServerOptions options);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> paths() const;  // paths asked for, in order
  int handshakes() const { return handshakes_; }

 private:
  void Serve();
  void Handle(int fd);

  ServerOptions options_;
  SSL_CTX* ctx_ = nullptr;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> handshakes_{0};
  mutable std::mutex mu_;
  std::vector<std::string> paths_;  // guarded by mu_
  int answered_ = 0;                // serving thread only
  std::thread thread_;
};

}  // namespace kelva::tlsconf::testing
