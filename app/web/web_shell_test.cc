/*
 * Runs a WebShell against an App built on fake controllers and talks to it over raw loopback
 * sockets, so each test chooses every header it sends. The fixture starts a thread that owns a
 * private GLib main context, builds and listens the shell there, and blocks SetUp until the port
 * is known. The tests then check that the page is served, that API calls work with the token, that
 * bad tokens or foreign Host and Origin headers are refused, that events and dialog answers travel
 * over the event stream, and that bytes that are not UTF-8 are repaired rather than ending the
 * shell.
 */
#include "app/web/web_shell.h"

#include <arpa/inet.h>
#include <glib.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "app/core/testing/fake_controllers.h"

namespace kelva::app::web {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// 64 hexadecimal digits, the same shape NewToken produces, so the "wrong token" case of 64 'f'
// characters differs only in content, not in length.
constexpr char kToken[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr char kPage[] = "<!doctype html><title>KELVA Updater</title>";

// One HTTP/1.1 exchange over a raw socket, so the test controls every header.
class Conn {
 public:
  // A failed connect is recorded with EXPECT rather than ASSERT, so the test goes on and its later
  // reads simply time out.
  explicit Conn(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  ~Conn() { ::close(fd_); }
  // MSG_NOSIGNAL makes a peer that has already closed show up as a short send, caught by the
  // ASSERT, instead of a SIGPIPE that would kill the whole test binary.
  void Send(const std::string& text) {
    ASSERT_EQ(::send(fd_, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
  }
  // Reads until `want` appears, the peer closes, or 5 s pass.
  std::string ReadUntil(const std::string& want = "") {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < end) {
      // got_ keeps everything read so far on this connection, so a `want` that an earlier call
      // already saw returns at once, and each result holds the whole stream so far, not only the
      // new bytes.
      if (!want.empty() && got_.find(want) != std::string::npos) break;
      pollfd p{fd_, POLLIN, 0};
      // The 100 ms poll keeps the 5 s deadline checked even while the server sends nothing, as on
      // an idle event stream.
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // Zero means the server closed the connection, which is how a request sent with "Connection:
      // close" and an empty `want` finishes.
      if (n <= 0) break;
      got_.append(buf, static_cast<size_t>(n));
    }
    return got_;
  }

 private:
  int fd_ = -1;
  std::string got_;
};

struct Req {
  std::string method = "GET";
  std::string path = "/";
  std::string host;  // default: the served address
  std::string origin;
  std::string auth;
  std::string body;
};

class WebShellTest : public ::testing::Test {
 protected:
  // configDir always fails and inspect reports version "14.33", which is the value
  // GetPackageVersion is expected to return below.
  void SetUp() override {
    App::Options o;
    o.build = {"14.33", "on"};
    o.configDir = []() -> base::Expected<std::string> { return base::Error("none in tests"); };
    o.inspect = [](std::string_view) -> base::Expected<archive::Info> {
      return archive::Info{.Version = "14.33"};
    };
    app_ = App::NewApp("bytes", fc_, o);
    std::promise<void> ready;
    // The context is made thread-default before the shell is built, because the shell handles
    // requests on the context that was thread-default at construction and must be listened and
    // destroyed on that same thread.
    loopThread_ = std::thread([this, &ready] {
      GMainContext* ctx = g_main_context_new();
      g_main_context_push_thread_default(ctx);
      loop_ = g_main_loop_new(ctx, FALSE);
      // Only "index.html" exists, so "/" gets kPage and "/missing.js" gets a 404.
      shell_ = std::make_unique<WebShell>(*app_, [](std::string_view p) -> std::optional<std::string_view> {
        if (p == "index.html") return kPage;
        return std::nullopt;
      }, kToken);
      ASSERT_FALSE(shell_->ListenLoopback().failed());
      port_ = shell_->port();
      app_->startup(shell_.get());
      // ready is set only after port_ and startup are in place, so the test body never sees port 0
      // or an App without its shell.
      ready.set_value();
      g_main_loop_run(loop_);
      // The shell is destroyed on the loop thread after the loop ends and before the context is
      // popped, which keeps the construct, listen and destroy rule from the header.
      shell_.reset();
      g_main_loop_unref(loop_);
      g_main_context_pop_thread_default(ctx);
      g_main_context_unref(ctx);
    });
    ready.get_future().wait();
  }
  // Quitting from the test thread ends g_main_loop_run on the loop thread. app_ is reset only
  // after the join, because until then the shell still refers to it.
  void TearDown() override {
    g_main_loop_quit(loop_);
    loopThread_.join();
    app_.reset();
  }

  std::string Host() const { return "127.0.0.1:" + std::to_string(port_); }

  // Every request carries "Connection: close", so ReadUntil() with no `want` returns when the
  // server closes. A POST always gets Content-Length, which is 0 when the body is empty.
  std::string Send(const Req& r, Conn& c) {
    std::string text = r.method + " " + r.path + " HTTP/1.1\r\nHost: " +
                       (r.host.empty() ? Host() : r.host) + "\r\nConnection: close\r\n";
    if (!r.origin.empty()) text += "Origin: " + r.origin + "\r\n";
    if (!r.auth.empty()) text += "Authorization: " + r.auth + "\r\n";
    if (!r.body.empty() || r.method == "POST") {
      text += "Content-Type: application/json\r\nContent-Length: " + std::to_string(r.body.size()) + "\r\n";
    }
    c.Send(text + "\r\n" + r.body);
    return c.ReadUntil();
  }
  std::string Send(const Req& r) {
    Conn c(port_);
    return Send(r, c);
  }
  static std::string Bearer() { return std::string("Bearer ") + kToken; }

  testing::FakeControllers fc_;
  std::unique_ptr<App> app_;
  std::unique_ptr<WebShell> shell_;
  GMainLoop* loop_ = nullptr;
  std::thread loopThread_;
  int port_ = 0;
};

TEST_F(WebShellTest, ServesThePageWithoutTokenAndCallsWithIt) {
  EXPECT_EQ(shell_->url(), "http://" + Host() + "/#token=" + kToken);
  std::string page = Send({});
  EXPECT_THAT(page, ::testing::StartsWith("HTTP/1.1 200"));
  EXPECT_THAT(page, HasSubstr("Content-Type: text/html"));
  EXPECT_THAT(page, HasSubstr(kPage));
  EXPECT_THAT(Send({.path = "/missing.js"}), ::testing::StartsWith("HTTP/1.1 404"));

  // An Origin equal to the served origin is allowed. A missing Origin, as in the following calls,
  // is allowed too.
  std::string call = Send({.method = "POST", .path = "/api/call", .origin = "http://" + Host(),
                           .auth = Bearer(), .body = R"({"name":"GetPackageVersion","args":[]})"});
  EXPECT_THAT(call, ::testing::StartsWith("HTTP/1.1 200"));
  EXPECT_THAT(call, HasSubstr(R"({"result":"14.33"})"));
  EXPECT_THAT(call, Not(HasSubstr("Access-Control-Allow")));

  EXPECT_THAT(Send({.method = "POST", .path = "/api/call", .auth = Bearer(),
                    .body = R"({"name":"Nope","args":[]})"}),
              HasSubstr(R"({"error":"unknown operation \"Nope\""})"));
  EXPECT_THAT(Send({.method = "POST", .path = "/api/call", .auth = Bearer(),
                    .body = R"({"name":"Probe","args":["bad host!"]})"}),
              HasSubstr(R"("status":"invalid")"));
  // A body that is not valid JSON gets a 400 status rather than a 200 carrying an error field.
  EXPECT_THAT(Send({.method = "POST", .path = "/api/call", .auth = Bearer(), .body = "[1,"}),
              ::testing::StartsWith("HTTP/1.1 400"));
}

TEST_F(WebShellTest, RefusesApiRequestsWithoutTheRightTokenOrFromElsewhere) {
  const std::string call = R"({"name":"StartUpdate","args":["10.0.0.6"]})";
  struct Case {
    const char* name;
    Req req;
    const char* status;
  };
  const std::string self = "http://" + Host();
  const Case cases[] = {
      {"no token", {.method = "POST", .path = "/api/call", .body = call}, "401"},
      {"wrong token",
       {.method = "POST", .path = "/api/call", .auth = "Bearer " + std::string(64, 'f'), .body = call},
       "401"},
      {"token without Bearer", {.method = "POST", .path = "/api/call", .auth = kToken, .body = call}, "401"},
      {"events without token", {.path = "/api/events"}, "401"},
      {"foreign Host",
       {.method = "POST", .path = "/api/call", .host = "evil.example:" + std::to_string(port_),
        .auth = Bearer(), .body = call},
       "403"},
      {"localhost Host",
       {.method = "POST", .path = "/api/call", .host = "localhost:" + std::to_string(port_),
        .auth = Bearer(), .body = call},
       "403"},
      {"foreign Origin",
       {.method = "POST", .path = "/api/call", .origin = "http://evil.example", .auth = Bearer(),
        .body = call},
       "403"},
      {"null Origin",
       {.method = "POST", .path = "/api/call", .origin = "null", .auth = Bearer(), .body = call}, "403"},
      {"page from a rebound name", {.host = "evil.example:" + std::to_string(port_)}, "403"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string answer = Send(c.req);
    EXPECT_THAT(answer, ::testing::StartsWith(std::string("HTTP/1.1 ") + c.status));
    EXPECT_THAT(answer, Not(HasSubstr("Access-Control-Allow")));
  }
  // None of the refused calls reached the App.
  EXPECT_TRUE(fc_.updates().empty());
  EXPECT_EQ(app_->busyMessage(), "");
}

TEST_F(WebShellTest, EventsAndDialogsTravelOverTheStream) {
  // Without a page listening, a dialog fails at once.
  EXPECT_FALSE(shell_->Question({.Title = "KELVA Updater", .Buttons = {"Yes", "No"}}).ok());

  Conn stream(port_);
  // This request omits "Connection: close", so the stream stays open for the events that follow.
  // ": connected" is a comment line that marks the stream as ready.
  stream.Send("GET /api/events HTTP/1.1\r\nHost: " + Host() + "\r\nAuthorization: " + Bearer() + "\r\n\r\n");
  std::string head = stream.ReadUntil(": connected");
  EXPECT_THAT(head, HasSubstr("text/event-stream"));

  app_->emit(model::kUpdateProgress, model::Json(model::Event{.Step = "connect", .State = "running", .Percent = -1}));
  EXPECT_THAT(stream.ReadUntil("percent"),
              HasSubstr("event: update:progress\ndata: {\"step\":\"connect\",\"state\":\"running\",\"percent\":-1}\n\n"));

  // Question blocks until the page answers and fails on the main context's own thread, so it runs
  // here on a separate thread.
  auto answer = std::async(std::launch::async, [&] {
    return shell_->Question({.Title = "KELVA Updater", .Message = "Close anyway?",
                             .Buttons = {"Yes", "No"}, .DefaultButton = "No", .CancelButton = "No"});
  });
  std::string seen = stream.ReadUntil("\"cancelButton\"");
  EXPECT_THAT(seen, HasSubstr("event: shell:question\n"));
  EXPECT_THAT(seen, HasSubstr(R"("message":"Close anyway?")"));
  // This is the first dialog of the fixture, so its id is 1, and the answers below name that id.
  EXPECT_THAT(seen, HasSubstr(R"("id":1)"));
  // An answer without the token is refused and does not count.
  EXPECT_THAT(Send({.method = "POST", .path = "/api/answer", .body = R"({"id":1,"answer":"No"})"}),
              ::testing::StartsWith("HTTP/1.1 401"));
  EXPECT_THAT(Send({.method = "POST", .path = "/api/answer", .auth = Bearer(),
                    .body = R"({"id":1,"answer":"Yes"})"}),
              HasSubstr(R"({"result":null})"));
  // The answer with the token unblocks Question; the refused answer before it must not have done
  // so, or the result would not be "Yes".
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  base::Expected<std::string> got = answer.get();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "Yes");

  // The clipboard text reaches the page as a stream event; nothing is copied on this machine.
  EXPECT_FALSE(shell_->SetClipboard("report text").failed());
  EXPECT_THAT(stream.ReadUntil("report text"), HasSubstr("event: shell:clipboard\ndata: {\"text\":\"report text\"}"));
}

TEST_F(WebShellTest, ControllerBytesThatAreNotUTF8NeverEndTheShell) {
  Conn stream(port_);
  stream.Send("GET /api/events HTTP/1.1\r\nHost: " + Host() + "\r\nAuthorization: " + Bearer() + "\r\n\r\n");
  stream.ReadUntil(": connected");
  // Straight into the shell, past the App's repair: written, not thrown.
  shell_->Emit(model::kUpdateProgress, model::Json{{"step", "restore"}, {"detail", "tar: \xE9" "crire"}});
  EXPECT_THAT(stream.ReadUntil("crire"), HasSubstr("data: {\"step\":\"restore\",\"detail\":\"tar: \xEF\xBF\xBD" "crire\"}"));

  // The same repair applies to a /api/call result, checked here through a device whose version
  // ends in a byte that is not valid UTF-8.
  fc_.SetDevice("10.0.0.2", model::Device{.Host = "10.0.0.2", .Status = "kelva", .Version = "14.3\xE9"});
  EXPECT_THAT(Send({.method = "POST", .path = "/api/call", .auth = Bearer(),
                    .body = R"({"name":"Probe","args":["10.0.0.2"]})"}),
              HasSubstr("{\"result\":{\"host\":\"10.0.0.2\",\"status\":\"kelva\",\"version\":\"14.3\xEF\xBF\xBD\"}}"));
  // Still answering.
  EXPECT_THAT(Send({.method = "POST", .path = "/api/call", .auth = Bearer(),
                    .body = R"({"name":"GetPackageVersion","args":[]})"}),
              HasSubstr(R"({"result":"14.33"})"));
}

}  // namespace
}  // namespace kelva::app::web
