// The TLS check and the wait for the web pages against HTTPS servers of the
// test's own on 127.0.0.1.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "internal/tlsconf/loopback_server_test_util.h"
#include "internal/tlsconf/scan.h"
#include "internal/tlsconf/waitweb.h"

namespace kelva::tlsconf {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackServer;
using testing::ServerOptions;
using ::testing::HasSubstr;

// A fixed time handed to Scan as now, so the report does not depend on the real clock.
const auto kNow = std::chrono::system_clock::time_point(std::chrono::seconds(1800000000));

base::Context Minute() { return base::Context().WithTimeout(60s); }

// Renders each result as its name followed by "-", or by "+" and the suite in parentheses when
// there is one. Each entry ends with a blank, e.g. "TLS 1.3- ".
std::string Accepted(const std::vector<model::ProtocolResult>& list) {
  std::string s;
  for (const auto& p : list) s += p.Name + (p.Accepted ? "+" + (p.Suite.empty() ? "" : "(" + p.Suite + ")") : "-") + " ";
  return s;
}

// A port on 127.0.0.1 where nothing listens.
int ClosedPort() {
  // Binds port 0 to get a free port from the kernel, then closes it so that a connection there is
  // refused.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

TEST(ScanTest, OnlyTLS12WithECDHEGCM) {
  LoopbackServer server({.minVersion = TLS1_2_VERSION, .maxVersion = TLS1_2_VERSION, .ciphers = "ECDHE+AESGCM"});
  // With only ECDHE and AES-GCM suites offered at TLS 1.2, every weak family is expected to be
  // rejected.
  model::TLSReport r = Scan(Minute(), server.address(), kNow);
  EXPECT_EQ(r.Host, "127.0.0.1");
  EXPECT_EQ(r.Error, "");
  EXPECT_EQ(Accepted(r.Protocols),
            "TLS 1.0- TLS 1.1- TLS 1.2+(TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384) TLS 1.3- ");
  EXPECT_EQ(Accepted(r.Weak), "CBC cipher suites- RSA key exchange- 3DES- ");
  ASSERT_TRUE(r.Certificate.has_value());
  EXPECT_EQ(r.Certificate->Subject, "loopback");
  EXPECT_THAT(r.Certificate->Names, ::testing::ElementsAre("127.0.0.1"));
}

TEST(ScanTest, RSAWithAES128CBCIsInTwoFamilies) {
  LoopbackServer server({.minVersion = TLS1_VERSION, .maxVersion = TLS1_2_VERSION, .ciphers = "AES128-SHA"});
  // AES128-SHA uses RSA key exchange and CBC, so this one suite is expected in both weak families
  // and on each version from 1.0 to 1.2.
  model::TLSReport r = Scan(Minute(), server.address(), kNow);
  EXPECT_EQ(Accepted(r.Protocols),
            "TLS 1.0+(TLS_RSA_WITH_AES_128_CBC_SHA) TLS 1.1+(TLS_RSA_WITH_AES_128_CBC_SHA) "
            "TLS 1.2+(TLS_RSA_WITH_AES_128_CBC_SHA) TLS 1.3- ");
  EXPECT_EQ(Accepted(r.Weak),
            "CBC cipher suites+(TLS_RSA_WITH_AES_128_CBC_SHA) RSA key exchange+(TLS_RSA_WITH_AES_128_CBC_SHA) 3DES- ");
  EXPECT_TRUE(r.Certificate.has_value());
}

TEST(ScanTest, NoAnswerAndCutShort) {
  model::TLSReport closed = Scan(Minute(), "127.0.0.1:" + std::to_string(ClosedPort()), kNow);
  // An unreachable port fills only Host and Error, and the JSON shows the lists as null.
  EXPECT_EQ(closed, (model::TLSReport{.Host = "127.0.0.1", .Error = kNoHTTPS}));
  EXPECT_EQ(model::Json(closed).dump(),
            R"({"host":"127.0.0.1","error":"No HTTPS answer on port 443.","protocols":null,"weak":null})");
  // Names the resolver would read as numbers are never looked up.
  EXPECT_EQ(Scan(Minute(), "127.1:443", kNow).Error, kNoHTTPS);

  LoopbackServer server({});
  std::stop_source stop;
  stop.request_stop();
  // A context stopped before the call is expected to end the scan before any handshake reaches the
  // server.
  model::TLSReport stopped = Scan(base::Context(stop.get_token()), server.address(), kNow);
  EXPECT_EQ(stopped.Error, kCutShort);
  EXPECT_EQ(server.handshakes(), 0);
}

TEST(WaitWebTest, AnswersTwiceInARow) {
  // A 401 or 404 is an answer too.
  LoopbackServer server({.status = [](const std::string& p) { return p == "/wbm/" ? 401 : 404; }});
  // One check asks for /wbm/ and then /KELVA/MainMenu.php, so two answers in a row give the four
  // paths below.
  base::Error err = WaitWeb(Minute(), "https://" + server.address(), 5s, {.interval = 100ms});
  EXPECT_FALSE(err) << err.message();
  EXPECT_THAT(server.paths(), ::testing::ElementsAre("/wbm/", "/KELVA/MainMenu.php", "/wbm/", "/KELVA/MainMenu.php"));
}

TEST(WaitWebTest, Failures) {
  struct Case {
    const char* name;
    ServerOptions server;
    std::chrono::milliseconds timeout;
    std::string error;  // a substring of the error
  };
  // With closeAfterRequests 2, one check gets through and the next is refused. A 50 ms limit with
  // a 100 ms interval leaves room for only one check. The TLS 1.1 case is expected to fail on the
  // GET request itself.
  const Case cases[] = {
      {"503 on the main menu",
       {.status = [](const std::string& p) { return p == "/KELVA/MainMenu.php" ? 503 : 200; }}, 400ms,
       "/KELVA/MainMenu.php answered 503"},
      // The last check's error, not "answered only once".
      {"answered once, then refused: the connection error", {.closeAfterRequests = 2}, 400ms,
       "couldn't connect"},
      {"answered once within a short wait", {}, 50ms, "answered only once within 50ms"},
      {"TLS 1.1 only: below the client's minimum",
       {.minVersion = TLS1_1_VERSION, .maxVersion = TLS1_1_VERSION, .ciphers = "ALL"}, 200ms,
       "GET https://127.0.0.1:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case, so recorded paths and a closed listener do not carry over.
    LoopbackServer server(c.server);
    base::Error err = WaitWeb(Minute(), "https://" + server.address(), c.timeout, {.interval = 100ms});
    ASSERT_TRUE(err);
    EXPECT_THAT(err.message(), HasSubstr(c.error));
  }
}

TEST(WaitWebTest, NumericNamesAndTheContext) {
  LoopbackServer server({});
  // 127.1 is refused as a host name, so no request reaches the server.
  base::Error err = WaitWeb(Minute(), "https://127.1:" + std::to_string(server.port()), 200ms, {.interval = 100ms});
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), HasSubstr("lookup 127.1: no such host"));
  EXPECT_TRUE(server.paths().empty());

  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(150ms);
    stop.request_stop();
  });
  LoopbackServer failing({.status = [](const std::string&) { return 500; }});
  // The server answers 500 and the limit is 30 s, so only the stop after 150 ms can end the wait,
  // and it gives the context's error.
  err = WaitWeb(base::Context(stop.get_token()), "https://" + failing.address(), 30s, {.interval = 100ms});
  stopper.join();
  EXPECT_EQ(err.message(), "context canceled");
}

}  // namespace
}  // namespace kelva::tlsconf
