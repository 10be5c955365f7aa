// The browser shell: serves the carried front end and the App's bridge over
// HTTP on 127.0.0.1, for a browser on this machine and for scripts. The
// contract (paths, token, events, dialogs) is in app/README.md.
//
// Security: the page and its assets need no token; every /api/ request needs
// "Authorization: Bearer <token>"; every request whose Host is not the
// served address or whose Origin is present and not that address's origin is
// refused, so neither another site's script nor a rebound DNS name reaches
// the App. No CORS headers are sent.
//
// Threading: construct, listen and destroy on the thread that runs the GLib
// main context that was thread-default at construction; requests are handled
// there and each call runs on a thread of its own. The Shell methods may be
// called from any thread; the dialogs block their caller until the page
// answers and fail at once when called on the main context's own thread or
// when no page has the event stream open.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/app.h"
#include "app/core/shell.h"
#include "internal/base/error.h"

namespace kelva::app::web {

// The carried front-end file at a path such as "index.html", or nullopt.
using AssetFunc = std::function<std::optional<std::string_view>(std::string_view path)>;

// 64 random hexadecimal digits.
base::Expected<std::string> NewToken();

class WebShell : public Shell {
 public:
  WebShell(App& app, AssetFunc assets, std::string token);
  ~WebShell() override;
  WebShell(const WebShell&) = delete;
  WebShell& operator=(const WebShell&) = delete;

  // Serves on a free port of 127.0.0.1 (or `port`).
  base::Error ListenLoopback(int port = 0);
  // Serves on an inherited listening socket, which must be bound to 127.0.0.1.
  base::Error ListenFd(int fd);

  int port() const;
  // "http://127.0.0.1:<port>/#token=<token>".
  std::string url() const;
  // What Quit runs on the main context (normally: end the main loop).
  void SetQuit(std::function<void()> quit);

  void Emit(std::string_view channel, const model::Json& payload) override;
  base::Expected<std::string> Question(const QuestionDialog& dialog) override;
  base::Expected<std::string> SaveFile(const SaveDialog& dialog) override;
  base::Error SetClipboard(const std::string& text) override;
  base::Error OpenURL(const std::string& url) override;
  base::Error RevealFile(const std::string& path) override;
  void Quit() override;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace kelva::app::web
