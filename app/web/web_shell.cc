/*
 * Serves the browser page and its API from a libsoup server on the thread-default main context:
 * assets from an asset function, bound calls, dialog answers and a server-sent event stream,
 * behind a per-run token and a Host and Origin check. Core holds the state; calls run on detached
 * threads and their replies come back to the main context through PostTo, whose weak reference
 * drops jobs once the shell is gone. Emit, Request and Dialog broadcast event text to every open
 * stream, and Dialog then blocks its caller on a promise that Answer fulfils or the destructor
 * fails. ListenLoopback or ListenFd must succeed before port and url are set.
 */
#include "app/web/web_shell.h"

#include <gio/gio.h>
#include <libsoup/soup.h>
#include <sys/random.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "app/core/bound.h"
#include "internal/base/format.h"
#include "internal/model/text.h"

namespace kelva::app::web {

namespace {

// Larger /api bodies get 413 before any parsing.
constexpr size_t kMaxRequestBody = 1 << 20;
// Interval of the comment line sent to every stream, so an idle stream still sees traffic.
constexpr guint kKeepAliveSeconds = 15;

// Compares every byte even after a mismatch, so the time taken does not depend on where the first
// difference lies; only a length difference returns early.
bool SameSecret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string ContentType(std::string_view path) {
  auto ends = [&](std::string_view s) {
    return path.size() >= s.size() && path.substr(path.size() - s.size()) == s;
  };
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".js")) return "text/javascript; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".json")) return "application/json";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".png")) return "image/png";
  if (ends(".woff2")) return "font/woff2";
  if (ends(".woff")) return "font/woff";
  if (ends(".ttf")) return "font/ttf";
  if (ends(".otf")) return "font/otf";
  return "application/octet-stream";
}

// One server-sent event: a named event line, the JSON on a data line, and the blank line that ends
// it, which the test clients split on.
std::string EventText(std::string_view channel, const model::Json& payload) {
  return "event: " + std::string(channel) + "\ndata: " + model::DumpJSON(payload) + "\n\n";
}

}  // namespace

// Fills 32 bytes from getrandom, looping because a call may return fewer than asked, then
// hex-encodes them; a failing call gives an error instead of a weaker token.
base::Expected<std::string> NewToken() {
  unsigned char buf[32];
  size_t got = 0;
  while (got < sizeof buf) {
    ssize_t n = getrandom(buf + got, sizeof buf - got, 0);
    if (n < 0) return base::Error("no random bytes for the token");
    got += static_cast<size_t>(n);
  }
  return base::Hex(std::string_view(reinterpret_cast<const char*>(buf), sizeof buf));
}

// Everything the main context's callbacks touch. Closures posted from other
// threads hold a weak reference, so a callback that arrives after the shell
// is gone does nothing.
struct WebShell::Core : std::enable_shared_from_this<WebShell::Core> {
  App& app;
  AssetFunc assets;
  // Checked against each /api request's Authorization header and placed in the page address by
  // url.
  const std::string token;
  GMainContext* context = nullptr;
  SoupServer* server = nullptr;
  // Source id of the keep-alive timer, 0 until Start attaches it.
  guint keepAlive = 0;
  std::function<void()> quit;

  // Main-context state.
  int port = 0;
  std::string host;    // "127.0.0.1:<port>"
  std::string origin;  // "http://127.0.0.1:<port>"
  // Open event responses; touched only on the main context.
  std::set<SoupServerMessage*> streams;

  // Mirror of streams.size() that other threads read to decide whether any page is listening.
  std::atomic<int> streamCount{0};

  std::mutex mu;
  int64_t nextDialog = 1;                                            // guarded by mu
  // Each open dialog's promise by id; Answer sets it and the destructor fails whatever is left.
  std::map<int64_t, std::promise<base::Expected<std::string>>> dialogs;  // guarded by mu

  Core(App& a, AssetFunc f, std::string t) : app(a), assets(std::move(f)), token(std::move(t)) {
    // The context of the constructing thread; the server's callbacks and all posted jobs run
    // there.
    context = g_main_context_ref_thread_default();
  }

  // Completes and releases every open stream so its client sees the end, stops the server, then
  // fails any dialog still waiting so its caller unblocks.
  ~Core() {
    if (keepAlive != 0) {
      GSource* s = g_main_context_find_source_by_id(context, keepAlive);
      if (s != nullptr) g_source_destroy(s);
    }
    for (SoupServerMessage* m : streams) {
      // Disconnected before completing, so the finished handler cannot erase from streams during
      // this loop or reach the dying Core.
      g_signal_handlers_disconnect_by_data(m, this);
      soup_message_body_complete(soup_server_message_get_response_body(m));
      soup_server_message_unpause(m);
    }
    if (server != nullptr) {
      soup_server_disconnect(server);
      g_object_unref(server);
    }
    std::lock_guard lock(mu);
    for (auto& [id, p] : dialogs) p.set_value(base::Error("the browser shell has stopped"));
    g_main_context_unref(context);
  }

  // Runs `fn` on the main context, if the shell still exists then.
  void Post(std::function<void(Core&)> fn) { PostTo(context, weak_from_this(), std::move(fn)); }

  // The same from a thread that holds no reference to the shell, so the
  // shell is never destroyed off the main context.
  static void PostTo(GMainContext* ctx, std::weak_ptr<Core> core, std::function<void(Core&)> fn) {
    struct Job {
      std::weak_ptr<Core> core;
      std::function<void(Core&)> fn;
    };
    // Owned by the source and deleted by its destroy notify, whether or not the callback ran.
    auto* job = new Job{std::move(core), std::move(fn)};
    // Always through the context's loop: g_main_context_invoke would run the
    // job on the calling thread while no loop owns the context yet (events
    // sent by background tasks during start-up).
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
          auto* j = static_cast<Job*>(data);
          // lock fails once the last shared reference is gone, and the job is then dropped unrun.
          if (auto c = j->core.lock()) j->fn(*c);
          return G_SOURCE_REMOVE;
        },
        job, [](gpointer data) { delete static_cast<Job*>(data); });
    g_source_attach(source, ctx);
    g_source_unref(source);
  }

  void Start() {
    // Registers one handler for every path and the keep-alive timer; listening happens later
    // through ListenLoopback or ListenFd.
    server = soup_server_new("server-header", nullptr, nullptr);
    soup_server_add_handler(
        server, nullptr,
        [](SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer self) {
          static_cast<Core*>(self)->Handle(msg, path);
        },
        this, nullptr);
    GSource* t = g_timeout_source_new_seconds(kKeepAliveSeconds);
    g_source_set_callback(
        t,
        [](gpointer self) -> gboolean {
          // Text starting with a colon is a comment to event-stream readers, so clients skip it.
          static_cast<Core*>(self)->Broadcast(": keep-alive\n\n");
          return G_SOURCE_CONTINUE;
        },
        this, nullptr);
    // The timer callback holds a raw this; the destructor removes the source before Core goes
    // away.
    keepAlive = g_source_attach(t, context);
    g_source_unref(t);
  }

  base::Error Served() {
    GSList* listeners = soup_server_get_listeners(server);
    if (listeners == nullptr) return base::Error("the browser shell is not listening");
    GError* err = nullptr;
    GSocketAddress* addr = g_socket_get_local_address(G_SOCKET(listeners->data), &err);
    g_slist_free(listeners);
    if (addr == nullptr) {
      std::string text = err ? err->message : "no local address";
      g_clear_error(&err);
      return base::Error("reading the listening address: " + text);
    }
    bool ok = false;
    if (G_IS_INET_SOCKET_ADDRESS(addr)) {
      auto* inet = G_INET_SOCKET_ADDRESS(addr);
      gchar* ip = g_inet_address_to_string(g_inet_socket_address_get_address(inet));
      ok = std::string(ip) == "127.0.0.1";
      g_free(ip);
      port = g_inet_socket_address_get_port(inet);
    }
    g_object_unref(addr);
    if (!ok) return base::Error("the listening socket is not bound to 127.0.0.1");
    host = "127.0.0.1:" + std::to_string(port);
    origin = "http://" + host;
    return {};
  }

  // Every JSON reply, errors included, is marked no-store; the body is copied, so text may go out
  // of scope afterwards.
  static void Reply(SoupServerMessage* msg, guint status, const model::Json& body) {
    std::string text = model::DumpJSON(body);
    soup_server_message_set_status(msg, status, nullptr);
    SoupMessageHeaders* h = soup_server_message_get_response_headers(msg);
    soup_message_headers_replace(h, "Cache-Control", "no-store");
    soup_message_headers_replace(h, "X-Content-Type-Options", "nosniff");
    soup_server_message_set_response(msg, "application/json", SOUP_MEMORY_COPY, text.data(),
                                     text.size());
  }

  // Checks run in order: Host and Origin for every path, then the token for /api, then method,
  // size and JSON shape.
  void Handle(SoupServerMessage* msg, const char* rawPath) {
    SoupMessageHeaders* req = soup_server_message_get_request_headers(msg);
    const char* hostHeader = soup_message_headers_get_one(req, "Host");
    const char* originHeader = soup_message_headers_get_one(req, "Origin");
    if (hostHeader == nullptr || hostHeader != host ||
        (originHeader != nullptr && originHeader != origin)) {
      Reply(msg, SOUP_STATUS_FORBIDDEN, {{"error", "request from outside this program"}});
      return;
    }
    std::string path = rawPath ? rawPath : "/";
    std::string method = soup_server_message_get_method(msg);
    if (path.rfind("/api/", 0) == 0) {
      const char* auth = soup_message_headers_get_one(req, "Authorization");
      if (auth == nullptr || !SameSecret(auth, "Bearer " + token)) {
        Reply(msg, SOUP_STATUS_UNAUTHORIZED, {{"error", "missing or wrong token"}});
        return;
      }
      // The event stream is the only GET under /api; everything else there must be a POST carrying
      // a JSON object.
      if (path == "/api/events" && method == "GET") return OpenStream(msg);
      if (method != "POST") {
        Reply(msg, SOUP_STATUS_METHOD_NOT_ALLOWED, {{"error", "method not allowed"}});
        return;
      }
      SoupMessageBody* body = soup_server_message_get_request_body(msg);
      if (body->length > static_cast<goffset>(kMaxRequestBody)) {
        Reply(msg, SOUP_STATUS_REQUEST_ENTITY_TOO_LARGE, {{"error", "request too large"}});
        return;
      }
      GBytes* bytes = soup_message_body_flatten(body);
      gsize n = 0;
      const char* data = static_cast<const char*>(g_bytes_get_data(bytes, &n));
      // Non-throwing parse; invalid JSON fails the object check below.
      model::Json request = model::Json::parse(std::string_view(data ? data : "", n), nullptr, false);
      g_bytes_unref(bytes);
      if (!request.is_object()) {
        Reply(msg, SOUP_STATUS_BAD_REQUEST, {{"error", "the request is not a JSON object"}});
        return;
      }
      if (path == "/api/call") return Call(msg, request);
      if (path == "/api/answer") return Answer(msg, request);
      Reply(msg, SOUP_STATUS_NOT_FOUND, {{"error", "no such call"}});
      return;
    }
    ServeAsset(msg, method, path);
  }

  // "/" maps to index.html and other paths lose their leading slash before the lookup; an unknown
  // name gives 404, and any method but GET or HEAD gives 405.
  void ServeAsset(SoupServerMessage* msg, const std::string& method, const std::string& path) {
    if (method != "GET" && method != "HEAD") {
      soup_server_message_set_status(msg, SOUP_STATUS_METHOD_NOT_ALLOWED, nullptr);
      return;
    }
    std::string name = path == "/" ? "index.html" : path.substr(1);
    std::optional<std::string_view> data = assets(name);
    if (!data) {
      soup_server_message_set_status(msg, SOUP_STATUS_NOT_FOUND, nullptr);
      return;
    }
    soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
    SoupMessageHeaders* h = soup_server_message_get_response_headers(msg);
    soup_message_headers_replace(h, "Cache-Control", "no-cache");
    soup_message_headers_replace(h, "X-Content-Type-Options", "nosniff");
    soup_message_headers_replace(h, "Referrer-Policy", "no-referrer");
    soup_message_headers_replace(h, "X-Frame-Options", "DENY");
    // The data is carried for the program's whole life.
    soup_server_message_set_response(msg, ContentType(name).c_str(), SOUP_MEMORY_STATIC,
                                     data->data(), data->size());
  }

  // Answers a call on its own thread; the reply is written on the main context.
  void Call(SoupServerMessage* msg, const model::Json& request) {
    // Errors about the call itself still use status 200 with an error field, the same shape as a
    // failed operation.
    if (!request.contains("name") || !request["name"].is_string()) {
      Reply(msg, SOUP_STATUS_OK, {{"error", "the call has no operation name"}});
      return;
    }
    std::string name = request["name"].get<std::string>();
    model::Json args = request.contains("args") ? request["args"] : model::Json::array();
    // Pending lives until Finish; the extra reference keeps msg valid while the worker runs, and
    // finished records a client that went away meanwhile.
    auto* pending = new Pending{msg};
    g_object_ref(msg);
    g_signal_connect(msg, "finished", G_CALLBACK(+[](SoupServerMessage*, gpointer p) {
                       static_cast<Pending*>(p)->finished = true;
                     }),
                     pending);
    // Paused so libsoup sends nothing when this handler returns; Finish unpauses it with the
    // answer.
    soup_server_message_pause(msg);
    // The worker holds its own context reference, since Core may be destroyed before the worker
    // ends.
    GMainContext* ctx = g_main_context_ref(context);
    try {
      std::thread([weak = weak_from_this(), ctx, app = &app, pending, name = std::move(name),
                   args = std::move(args)] {
        model::Json answer;
        try {
          // Runs on the worker thread, so a slow operation, or one that waits on a Dialog, does
          // not hold up the main context.
          base::Expected<model::Json> r = CallBound(*app, name, args);
          answer = r.ok() ? model::Json{{"result", *r}} : model::Json{{"error", r.error().message()}};
        } catch (const std::exception& e) {
          answer = {{"error", std::string("the answer could not be made: ") + e.what()}};
        }
        // If the shell is gone by then, the request is never answered (and
        // its reference is left: the program is ending).
        PostTo(ctx, weak, [pending, answer = std::move(answer)](Core&) { Finish(pending, answer); });
        g_main_context_unref(ctx);
      }).detach();
    } catch (const std::system_error& e) {
      g_main_context_unref(ctx);
      Finish(pending, {{"error", std::string("the call could not be started: ") + e.what()}});
    }
  }

  struct Pending {
    SoupServerMessage* msg;
    bool finished = false;
  };

  // Answers a paused call (unless its client went away) and lets it go.
  static void Finish(Pending* pending, const model::Json& answer) {
    // Only a message whose finished signal has not fired is answered and unpaused; the handler,
    // reference and Pending are released either way.
    if (!pending->finished) {
      Reply(pending->msg, SOUP_STATUS_OK, answer);
      soup_server_message_unpause(pending->msg);
    }
    g_signal_handlers_disconnect_by_data(pending->msg, pending);
    g_object_unref(pending->msg);
    delete pending;
  }

  // An unknown or already answered id is ignored and still gets {"result": null}, so a repeated
  // answer changes nothing.
  void Answer(SoupServerMessage* msg, const model::Json& request) {
    if (!request.contains("id") || !request["id"].is_number_integer() ||
        !request.contains("answer") || !request["answer"].is_string()) {
      Reply(msg, SOUP_STATUS_OK, {{"error", "an answer needs an id and an answer text"}});
      return;
    }
    std::lock_guard lock(mu);
    auto it = dialogs.find(request["id"].get<int64_t>());
    if (it != dialogs.end()) {
      // Erased once set, since a promise takes one value; a later answer with the same id finds
      // nothing.
      it->second.set_value(request["answer"].get<std::string>());
      dialogs.erase(it);
    }
    Reply(msg, SOUP_STATUS_OK, {{"result", nullptr}});
  }

  // Keeps the response open indefinitely: chunked and not accumulated, so each appended piece is
  // sent and then dropped. The greeting goes out at once, which the test clients wait for before
  // they trust the stream.
  void OpenStream(SoupServerMessage* msg) {
    soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
    SoupMessageHeaders* h = soup_server_message_get_response_headers(msg);
    soup_message_headers_set_encoding(h, SOUP_ENCODING_CHUNKED);
    soup_message_headers_replace(h, "Content-Type", "text/event-stream");
    soup_message_headers_replace(h, "Cache-Control", "no-store");
    soup_message_headers_replace(h, "X-Content-Type-Options", "nosniff");
    SoupMessageBody* body = soup_server_message_get_response_body(msg);
    soup_message_body_set_accumulate(body, FALSE);
    const char hello[] = ": connected\n\n";
    soup_message_body_append(body, SOUP_MEMORY_STATIC, hello, sizeof hello - 1);
    streams.insert(msg);
    // Refreshed on the main context at every insert and erase, for threads that only read the
    // count.
    streamCount = static_cast<int>(streams.size());
    g_signal_connect(msg, "finished", G_CALLBACK(+[](SoupServerMessage* m, gpointer self) {
                       auto* c = static_cast<Core*>(self);
                       c->streams.erase(m);
                       c->streamCount = static_cast<int>(c->streams.size());
                     }),
                     this);
  }

  // Main context only; each stream gets its own copy of text and is unpaused so libsoup writes it.
  void Broadcast(const std::string& text) {
    for (SoupServerMessage* m : streams) {
      soup_message_body_append(soup_server_message_get_response_body(m), SOUP_MEMORY_COPY,
                               text.data(), text.size());
      soup_server_message_unpause(m);
    }
  }

  // Sends a shell request to the page; fails when no page listens.
  base::Error Request(std::string_view channel, const model::Json& payload) {
    // The count is read on the calling thread and may change before the posted broadcast runs, so
    // success means a page was connected when the call was made.
    if (streamCount.load() == 0) return base::Error("no page is connected");
    std::string text = EventText(channel, payload);
    Post([text](Core& c) { c.Broadcast(text); });
    return {};
  }

  // Broadcasts the request with a fresh id in its payload and blocks until Answer sets that id's
  // promise or the destructor fails it. It is refused on the main context's owner thread, since
  // the broadcast and the answer both need that thread running.
  base::Expected<std::string> Dialog(std::string_view channel, model::Json payload) {
    if (g_main_context_is_owner(context)) {
      return base::Error("a dialog cannot wait on the shell's own thread");
    }
    if (streamCount.load() == 0) return base::Error("no page is connected to answer the dialog");
    std::future<base::Expected<std::string>> answer;
    {
      std::lock_guard lock(mu);
      // Ids start at 1 and are taken under mu, so concurrent dialogs get distinct ids.
      int64_t id = nextDialog++;
      payload["id"] = id;
      answer = dialogs[id].get_future();
    }
    Post([text = EventText(channel, payload)](Core& c) { c.Broadcast(text); });
    return answer.get();
  }
};

// Core is shared so posted jobs can hold weak references to it; Start registers handlers but does
// not listen yet.
WebShell::WebShell(App& app, AssetFunc assets, std::string token)
    : core_(std::make_shared<Core>(app, std::move(assets), std::move(token))) {
  core_->Start();
}

WebShell::~WebShell() = default;

// Port 0 lets the system choose; Served then reads the actual port.
base::Error WebShell::ListenLoopback(int port) {
  GInetAddress* lo = g_inet_address_new_from_string("127.0.0.1");
  GSocketAddress* addr = g_inet_socket_address_new(lo, static_cast<guint16>(port));
  g_object_unref(lo);
  GError* err = nullptr;
  gboolean ok = soup_server_listen(core_->server, addr, static_cast<SoupServerListenOptions>(0), &err);
  g_object_unref(addr);
  if (!ok) {
    std::string text = err ? err->message : "unknown error";
    g_clear_error(&err);
    return base::Error("listening on 127.0.0.1: " + text);
  }
  return core_->Served();
}

// Takes an already listening socket, such as descriptor 3 handed over by the test drivers; Served
// refuses it unless it is bound to 127.0.0.1.
base::Error WebShell::ListenFd(int fd) {
  GError* err = nullptr;
  GSocket* sock = g_socket_new_from_fd(fd, &err);
  if (sock == nullptr) {
    std::string text = err ? err->message : "unknown error";
    g_clear_error(&err);
    return base::Error("using the inherited socket: " + text);
  }
  gboolean ok = soup_server_listen_socket(core_->server, sock, static_cast<SoupServerListenOptions>(0), &err);
  g_object_unref(sock);
  if (!ok) {
    std::string text = err ? err->message : "unknown error";
    g_clear_error(&err);
    return base::Error("listening on the inherited socket: " + text);
  }
  return core_->Served();
}

int WebShell::port() const { return core_->port; }

// The token goes in the fragment after "#", which browsers do not send to the server; the test
// clients parse it out of this line.
std::string WebShell::url() const { return core_->origin + "/#token=" + core_->token; }

void WebShell::SetQuit(std::function<void()> quit) { core_->quit = std::move(quit); }

// Unlike Request, sends even when no page is connected; the event is then lost.
void WebShell::Emit(std::string_view channel, const model::Json& payload) {
  std::string text = EventText(channel, payload);
  core_->Post([text](Core& c) { c.Broadcast(text); });
}

// Blocks the calling thread until the page answers; Dialog lists the refusals.
base::Expected<std::string> WebShell::Question(const QuestionDialog& d) {
  return core_->Dialog("shell:question", {{"title", d.Title},
                                          {"message", d.Message},
                                          {"buttons", d.Buttons},
                                          {"defaultButton", d.DefaultButton},
                                          {"cancelButton", d.CancelButton}});
}

base::Expected<std::string> WebShell::SaveFile(const SaveDialog& d) {
  model::Json filters = model::Json::array();
  for (const FileFilter& f : d.Filters) {
    filters.push_back({{"displayName", f.DisplayName}, {"pattern", f.Pattern}});
  }
  return core_->Dialog("shell:save", {{"title", d.Title},
                                      {"defaultFilename", d.DefaultFilename},
                                      {"filters", filters}});
}

base::Error WebShell::SetClipboard(const std::string& text) {
  return core_->Request("shell:clipboard", {{"text", text}});
}

base::Error WebShell::OpenURL(const std::string& url) {
  return core_->Request("shell:open", {{"url", url}});
}

base::Error WebShell::RevealFile(const std::string& path) {
  return core_->Request("shell:reveal", {{"path", path}});
}

// The quit callback runs on the main context, not on the calling thread, and only if one was set.
void WebShell::Quit() {
  core_->Post([](Core& c) {
    if (c.quit) c.quit();
  });
}

}  // namespace kelva::app::web
