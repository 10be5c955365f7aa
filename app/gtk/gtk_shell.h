// The desktop window: GTK 3 and WebKitGTK showing the carried front end from
// memory (app:///index.html), bridging the page to the App: calls arrive
// through a script message handler and each runs on a thread of its own;
// answers and events go back through evaluate_javascript. Dialogs, the
// clipboard and opening addresses are real desktop features.
//
// Threading: construct and run on the GTK main thread. The Shell methods may
// be called from any thread; work is moved to the main thread, and the
// dialogs block their caller until answered.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/app.h"
#include "app/core/shell.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitWebView WebKitWebView;

namespace kelva::app::gtk {

using AssetFunc = std::function<std::optional<std::string_view>(std::string_view path)>;

// The script the window injects before the page runs: window.kelva.
extern const char kBridgeScript[];

// Sets the engine's environment for this program's page; the web processes
// inherit it. Call first in main, before any thread starts (setenv is not
// safe beside threads) and before GTK or WebKit start. A variable the user
// set already is kept.
void PrepareEngine();

class GtkShell : public Shell {
 public:
  // Builds the window (not shown yet). `app` and `assets` must outlive it.
  GtkShell(App& app, AssetFunc assets);
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  // Shows the window and loads the page. Call after App::startup.
  void Show();
  GtkWidget* window() const { return window_; }

  void Emit(std::string_view channel, const model::Json& payload) override;
  base::Expected<std::string> Question(const QuestionDialog& dialog) override;
  base::Expected<std::string> SaveFile(const SaveDialog& dialog) override;
  base::Error SetClipboard(const std::string& text) override;
  base::Error OpenURL(const std::string& url) override;
  base::Error RevealFile(const std::string& path) override;
  void Quit() override;

 private:
  void OnMessage(const std::string& text);
  void RunScript(const std::string& script);

  App& app_;
  AssetFunc assets_;
  GtkWidget* window_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  WebKitWebView* view_ = nullptr;
};

}  // namespace kelva::app::gtk
