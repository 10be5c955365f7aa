// Download and Fetch over real HTTP, against a small server of the test's
// own on 127.0.0.1 that answers each request with what the test scripted.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "internal/base/crypto.h"
#include "internal/release/download.h"
#include "internal/release/page.h"
#include "internal/release/testing.h"

namespace kelva::release {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::Names;
using testing::TempDir;
using testing::TestSystem;

// One scripted answer: the raw bytes to send for a request path, and
// whether to hold the connection open afterwards (a stalled server).
struct Answer {
  std::string bytes;
  bool stall = false;
};

// A non-empty length replaces the real Content-Length, so a test can announce more bytes than the
// body carries, as /broken does.
std::string Ok(const std::string& body, const std::string& length = "") {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + (length.empty() ? std::to_string(body.size()) : length) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// A loopback HTTP server with one background thread that accepts connections one at a time,
// records each request head and sends the scripted answer. Because connections are served strictly
// in turn, a stalled answer holds up later requests until its client disconnects or the server
// stops.
class Server {
 public:
  explicit Server(std::function<Answer(const std::string& path)> route) : route_(std::move(route)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    // The address was left at port 0, so the kernel chose a free port; getsockname reads back the
    // port it picked.
    port_ = ntohs(a.sin_port);
    // The thread starts last, after fd_ and port_ are set, because Serve reads them.
    thread_ = std::thread([this] { Serve(); });
  }
  // Shutting down the listening socket makes the blocked accept4 fail, so Serve returns and join
  // can finish.
  ~Server() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string URL(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // Returns a copy taken under the lock, because Serve appends to the list from its own thread.
  std::vector<std::string> requests() {
    std::lock_guard l(mu_);
    return requests_;
  }

 private:
  void Serve() {
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      // Reads only until the blank line that ends the headers; a request body is not read.
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      {
        std::lock_guard l(mu_);
        requests_.push_back(req);
      }
      // Takes the target from a request line such as "GET /file HTTP/1.1": it starts after the
      // four characters "GET " and runs to the next space.
      std::string path = req.substr(4, req.find(' ', 4) - 4);
      Answer a = route_(path);
      for (size_t off = 0; off < a.bytes.size();) {
        // MSG_NOSIGNAL turns a write to a client that has already closed into an error, instead of
        // a SIGPIPE that would end the test process.
        ssize_t n = ::send(c, a.bytes.data() + off, a.bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      if (a.stall) {
        // A stalled answer keeps the connection open and drains reads until the client closes it
        // or the server is stopping.
        while (!stop_ && ::read(c, buf, sizeof buf) > 0) {
        }
      }
      ::close(c);
    }
  }
  std::function<Answer(const std::string&)> route_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> requests_;
};

// 300003 bytes: more than one 256 KiB receive buffer, so the body reaches the sink in at least two
// pieces.
const std::string kBody = std::string(300000, 'k') + "end";

model::Asset AssetOf(const std::string& url, const std::string& body = kBody) {
  // Size and digest come from body, so passing a different body gives an asset that disagrees with
  // what the server sends.
  return {url, "KELVA-Updater-14.34", static_cast<int64_t>(body.size()), base::Sha256Hex(body)};
}

class DownloadTest : public ::testing::Test {
 protected:
  DownloadTest() : sys_(dir_ / "KELVA-Updater-14.33") {}
  base::Expected<std::string> Run(const model::Asset& asset, std::stop_token stop = {}) {
    DownloadRequest r{.Asset = asset, .Dir = dir_.path(), .Running = dir_ / "KELVA-Updater-14.33", .Stop = stop};
    r.Progress = [this](int64_t done, int64_t total) { progress_.emplace_back(done, total); };
    return Download(sys_, r);
  }
  TempDir dir_;
  TestSystem sys_;
  std::vector<std::pair<int64_t, int64_t>> progress_;
};

// The URL redirects to /file. The stored name comes from the asset's Filename, no .part remains,
// and the last progress report equals the full size.
TEST_F(DownloadTest, StoresAVerifiedFileUnderItsName) {
  Server s([](const std::string& path) -> Answer {
    if (path == "/moved") return {"HTTP/1.1 302 Found\r\nLocation: /file\r\nContent-Length: 0\r\n\r\n"};
    return {Ok(kBody)};
  });
  auto path = Run(AssetOf(s.URL("/moved")));
  ASSERT_TRUE(path.ok()) << path.error().message();
  EXPECT_EQ(*path, dir_ / "KELVA-Updater-14.34");
  EXPECT_EQ(testing::ReadFile(*path), kBody);
  struct stat st {};
  ::stat(path->c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_THAT(Names(dir_.path()), ElementsAre("KELVA-Updater-14.34"));
  ASSERT_FALSE(progress_.empty());
  EXPECT_EQ(progress_.back(), (std::pair<int64_t, int64_t>{kBody.size(), kBody.size()}));
  // The last recorded request is the one made after the redirect, so the user agent is also sent
  // on followed requests.
  EXPECT_THAT(s.requests().back(), ::testing::HasSubstr("User-Agent: KELVA Updater\r\n"));
}

TEST_F(DownloadTest, FailuresLeaveNoFileBehind) {
  const std::string longer = kBody + "x";
  Server s([&](const std::string& path) -> Answer {
    if (path == "/longer") return {Ok(longer)};
    // With no Content-Length, only the Size + 1 cap ends the read, and the length check still
    // reports one byte too many.
    if (path == "/longer-unannounced") return {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + longer};
    if (path == "/shorter") return {Ok(kBody.substr(1))};
    if (path == "/missing") return {"HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot here\n"};
    // Announces the full length but sends 1000 bytes and closes, so the transfer fails as a
    // transport error.
    if (path == "/broken") return {Ok(kBody.substr(0, 1000), std::to_string(kBody.size()))};
    return {Ok(kBody)};
  });
  std::string other = kBody;
  // Changing one byte keeps the length but changes the digest, so only the checksum check can
  // catch it.
  other[5] = 'x';
  struct Case {
    model::Asset asset;
    std::string error;
  };
  const std::string n = std::to_string(kBody.size());
  // The last five cases fail the manifest check before any temp file exists: zero Size, empty URL,
  // 63 digits, non-hex digits, and a non-web scheme.
  const Case cases[] = {
      // One byte more than announced: the length, not the digest.
      {AssetOf(s.URL("/longer")), "the download is " + std::to_string(kBody.size() + 1) + " bytes but the release says " + n},
      {AssetOf(s.URL("/longer-unannounced")), "the download is " + std::to_string(kBody.size() + 1) + " bytes but the release says " + n},
      {AssetOf(s.URL("/shorter")), "the download is " + std::to_string(kBody.size() - 1) + " bytes but the release says " + n},
      {AssetOf(s.URL("/file"), other), "the download does not match the signed checksum"},
      {AssetOf(s.URL("/missing")), "the download answered 404 Not Found"},
      {AssetOf(s.URL("/broken")), "the download failed: "},
      {{s.URL("/file"), "x", 0, base::Sha256Hex(kBody)}, "the release manifest does not describe this download"},
      {{"", "x", 5, base::Sha256Hex(kBody)}, "the release manifest does not describe this download"},
      {{s.URL("/file"), "x", 5, std::string(63, 'a')}, "the release manifest does not describe this download"},
      {{s.URL("/file"), "x", 5, std::string(64, 'g')}, "the release manifest does not describe this download"},
      {{"file:///etc/passwd", "x", 5, base::Sha256Hex(kBody)}, "the release manifest does not describe this download"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asset.URL);
    auto path = Run(c.asset);
    ASSERT_FALSE(path.ok());
    EXPECT_THAT(path.error().message(), ::testing::StartsWith(c.error));
    // Every failure, early or late, must leave the folder empty.
    EXPECT_THAT(Names(dir_.path()), IsEmpty());
  }
}

TEST_F(DownloadTest, UpperCaseDigestAndAStopThatEndsAStalledServer) {
  Server s([](const std::string& path) -> Answer {
    // Announces a million bytes, sends three and holds the connection, so only a stop can end the
    // request before the deadline.
    if (path == "/stall") return {"HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\nabc", true};
    return {Ok(kBody)};
  });
  model::Asset upper = AssetOf(s.URL("/file"));
  // hexBytes accepts upper-case digits, so an upper-case digest still matches the lower-case one
  // that Sha256Hex produces.
  for (char& c : upper.SHA256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(Run(upper).ok());

  std::stop_source stop;
  std::thread cancel([&] {
    // Stops after 200 ms, while Get is blocked waiting for more of the stalled body.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop.request_stop();
  });
  auto path = Run(AssetOf(s.URL("/stall")), stop.get_token());
  cancel.join();
  ASSERT_FALSE(path.ok());
  EXPECT_EQ(path.error().message(), "the download failed: cancelled");
  // Only the file stored by the first download remains; the .part of the cancelled one is gone.
  EXPECT_THAT(Names(dir_.path()), ElementsAre("KELVA-Updater-14.34"));
}

TEST(FetchTest, ReadsTwoMebibytesAndNoMore) {
  testing::TestKey key;
  model::Manifest m{.Version = "14.34"};
  const std::string element = testing::SignedPage(key, m);
  // The filler is exactly the page limit. With the element first, it lies inside the bytes that
  // are kept; after the filler it is never read, so /late yields NoManifest.
  const std::string filler(kPageLimit, ' ');
  Server s([&](const std::string& path) -> Answer {
    if (path == "/early") return {Ok(element + filler)};
    if (path == "/late") return {Ok(filler + element)};
    if (path == "/error") return {"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n"};
    return {"HTTP/1.1 204\r\n\r\n"};
  });
  Settings settings{base::Base64(key.Public()), s.URL("/early"), ""};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);

  // An empty page argument falls back to settings.DownloadsPage, which points at /early.
  auto early = Fetch({}, deadline, "", settings);  // the built-in page
  ASSERT_TRUE(early.ok()) << early.error().message();
  EXPECT_EQ(early->Version, "14.34");

  auto late = Fetch({}, deadline, s.URL("/late"), settings);
  ASSERT_FALSE(late.ok());
  EXPECT_NE(late.error().As<NoManifest>(), nullptr);

  auto error = Fetch({}, deadline, s.URL("/error"), settings);
  ASSERT_FALSE(error.ok());
  EXPECT_EQ(error.error().message(), "the downloads page answered 500 Internal Server Error");
  auto empty = Fetch({}, deadline, s.URL("/other"), settings);
  // The status line "HTTP/1.1 204" has no reason, so Get adds "No Content" from its own table.
  EXPECT_EQ(empty.error().message(), "the downloads page answered 204 No Content");

  Settings keyless = settings;
  keyless.PublicKey = "not a key";
  // The key is checked only after the page answered 200, so this call still makes a request.
  EXPECT_EQ(Fetch({}, deadline, "", keyless).error().message(), "this build carries no usable release key");
  EXPECT_THAT(s.requests()[0], ::testing::HasSubstr("User-Agent: KELVA Updater\r\n"));
}

}  // namespace
}  // namespace kelva::release
