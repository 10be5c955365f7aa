/*
 * Tests the page check against tiny HTTP servers on loopback ports. It covers a case table for
 * status, word mark and body cap, runs that must move past a failed or hanging URL, a run cut
 * short by the overall limit, and the host names for which no URL is built.
 */
#include "internal/discover/page.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace kelva::discover {
namespace {

// A one-response HTTP server on 127.0.0.1: answers every request with
// `status` and `body`, or with `hang` holds the connection without answering.
class PageServer {
 public:
  // Binding with port zero lets the kernel pick a free loopback port, which getsockname reads back
  // into port_ before the serving thread starts.
  PageServer(int status, std::string body, bool hang = false) : status_(status), body_(std::move(body)), hang_(hang) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    listen(fd_, 8);
    socklen_t len = sizeof sa;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::jthread([this](std::stop_token stop) { Serve(stop); });
  }
  // Serve sees request_stop within one 50 ms poll, or one 20 ms sleep when hanging, so join
  // returns promptly.
  ~PageServer() {
    thread_.request_stop();
    thread_.join();
    close(fd_);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/KELVA/MainMenu.php"; }

 private:
  // Serves one connection at a time. It reads until the blank line that ends the headers, ignores
  // the request itself, and answers with Content-Length and Connection: close.
  void Serve(std::stop_token stop) {
    while (!stop.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, n);
      }
      if (hang_) {
        while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      } else {
        std::string resp = "HTTP/1.1 " + std::to_string(status_) + " X\r\nContent-Length: " +
                           std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_;
        for (size_t off = 0; off < resp.size();) {
          // MSG_NOSIGNAL keeps a client that already hung up from raising SIGPIPE in the test
          // process.
          ssize_t n = send(c, resp.data() + off, resp.size() - off, MSG_NOSIGNAL);
          if (n <= 0) break;
          off += n;
        }
      }
      close(c);
    }
  }

  int status_;
  std::string body_;
  bool hang_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::jthread thread_;
};

TEST(HasKELVAPage, NeedsStatus200AndTheWordMarkWithinTheCap) {
  // The word mark is 21 characters, so filler plus mark is 524269 bytes and fits the 524288-byte
  // cap. Adding 64 more bytes pushes the start of the mark to 524312, past the cap.
  const std::string filler(524288 - 40, 'x');
  struct Case {
    const char* name;
    int status;
    std::string body;
    bool want;
  };
  const std::vector<Case> cases = {
      {"entity", 200, "<h1>KELVA&trade; Controls</h1>", true},
      {"utf-8 sign", 200, "<h1>KELVA\xe2\x84\xa2 Controls</h1>", true},
      {"no sign", 200, "<h1>KELVA Controls</h1>", false},
      {"markup between", 200, "KELVA<sup>&trade;</sup> Controls", false},
      {"not found", 404, "KELVA&trade; Controls", false},
      {"inside the cap", 200, filler + "KELVA&trade; Controls", true},
      {"beyond the cap", 200, filler + std::string(64, 'y') + "KELVA&trade; Controls", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PageServer server(c.status, c.body);
    EXPECT_EQ(HasKELVAPageAt({server.Url()}), c.want);
  }
}

TEST(HasKELVAPage, FailedRequestMovesOnToTheNextScheme) {
  PageServer good(200, "KELVA&trade; Controls");
  PageServer hung(200, "", /*hang=*/true);
  PageCheckLimits limits;
  // 300 ms per request keeps the hung server from using up most of the 8 s overall limit.
  limits.PerRequest = std::chrono::milliseconds(300);
  // A refused port (TLS to a plain server) and a server that never answers.
  const std::string tls_to_plain = "https://127.0.0.1:" + good.Url().substr(17);
  EXPECT_TRUE(HasKELVAPageAt({tls_to_plain, hung.Url(), good.Url()}, limits));
}

TEST(HasKELVAPage, OverallLimitEndsTheCheck) {
  PageServer good(200, "KELVA&trade; Controls");
  PageServer hung(200, "", /*hang=*/true);
  PageCheckLimits limits;
  limits.Overall = std::chrono::milliseconds(400);
  limits.PerRequest = std::chrono::milliseconds(4000);
  // The hung URL gets all 400 ms as its timeout. Afterwards less than 50 ms remain, so the good
  // URL is never tried.
  EXPECT_FALSE(HasKELVAPageAt({hung.Url(), good.Url()}, limits));
}

TEST(HasKELVAPage, AllNumericNamesAreNeverTurnedIntoAddresses) {
  EXPECT_EQ(PageURLs("10.213.1.11"), (std::vector<std::string>{"https://10.213.1.11/KELVA/MainMenu.php",
                                                                "http://10.213.1.11/KELVA/MainMenu.php"}));
  EXPECT_EQ(PageURLs("kelva-a.plant").size(), 2u);
  // PageURLs returns nothing for these names, and HasKELVAPage then answers false without making
  // any request.
  for (const char* name : {"127.1", "2130706433", "192.168.010.010", "0x7f.1"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(PageURLs(name).empty());
    EXPECT_FALSE(HasKELVAPage(name));
  }
}

}  // namespace
}  // namespace kelva::discover
