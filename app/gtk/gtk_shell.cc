/*
 * Hosts the App in a fixed-size GTK window with one WebKit view, which loads its page from carried
 * assets through the app: scheme. Messages from the bridge script reach OnMessage, which runs each
 * call through CallBound on its own detached thread. The answer, like each Emit event, goes back
 * as script that Post queues on the main loop. Dialogs and the clipboard run on the GTK main
 * thread through OnMain, which blocks the caller until they finish. Opening web addresses spawns
 * xdg-open, and revealing a file first asks the file manager over D-Bus.
 */
#include "app/gtk/gtk_shell.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <malloc.h>

#include <future>
#include <system_error>
#include <thread>
#include <type_traits>

#include "app/core/bound.h"
#include "internal/model/text.h"

namespace kelva::app::gtk {
namespace {

constexpr int kWidth = 880;
constexpr int kHeight = 600;

// Runs `fn` on the GTK main thread and returns its result; directly when
// already there.
template <class F>
auto OnMain(F fn) -> std::invoke_result_t<F> {
  using R = std::invoke_result_t<F>;
  // Running inline on the owning thread is required: queueing the job and then waiting in
  // result.get() on the main thread would never return, because the idle callback could not run.
  if (g_main_context_is_owner(g_main_context_default())) return fn();
  struct Job {
    F fn;
    std::promise<R> done;
  };
  // job lives in this stack frame and no destroy function is given, because result.get() below
  // does not return before the callback has run and set the promise.
  Job job{std::move(fn), {}};
  std::future<R> result = job.done.get_future();
  // Through the main loop, never g_main_context_invoke: while gtk_main has
  // not started, that would run the job on this thread.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* j = static_cast<Job*>(data);
        if constexpr (std::is_void_v<R>) {
          j->fn();
          j->done.set_value();
        } else {
          j->done.set_value(j->fn());
        }
        // Removing the source after one run keeps the idle callback from running the job again.
        return G_SOURCE_REMOVE;
      },
      &job, nullptr);
  return result.get();
}

// Queues `fn` on the main thread without waiting.
void Post(std::function<void()> fn) {
  // The function is moved to the heap because the caller does not wait for it; the destroy
  // function below deletes it once the source is removed after its single run.
  auto* job = new std::function<void()>(std::move(fn));
  // Queued on the main loop even before gtk_main runs (events sent by
  // background tasks during start-up), never run on the calling thread.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      job, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

std::string MimeOf(std::string_view path) {
  auto ends = [&](std::string_view s) {
    // A case-sensitive suffix test, so "data.json" or "INDEX.HTML" is served as
    // application/octet-stream.
    return path.size() >= s.size() && path.substr(path.size() - s.size()) == s;
  };
  if (ends(".html")) return "text/html";
  if (ends(".js")) return "text/javascript";
  if (ends(".css")) return "text/css";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".png")) return "image/png";
  if (ends(".woff2")) return "font/woff2";
  if (ends(".woff")) return "font/woff";
  if (ends(".ttf")) return "font/ttf";
  if (ends(".otf")) return "font/otf";
  return "application/octet-stream";
}

bool IsOurPage(const char* uri) { return uri != nullptr && g_str_has_prefix(uri, "app:///"); }

// Whether the machine has a GPU WebKit could draw with (a DRM render node).
bool HasRenderNode() {
  // If /dev/dri is missing or cannot be opened, the machine counts as having no GPU.
  GDir* dir = g_dir_open("/dev/dri", 0, nullptr);
  if (dir == nullptr) return false;
  bool found = false;
  while (const char* name = g_dir_read_name(dir)) {
    if (g_str_has_prefix(name, "renderD")) {
      found = true;
      break;
    }
  }
  g_dir_close(dir);
  return found;
}

base::Error Spawn(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  // g_spawn_async takes a null-terminated char* array; the strings stay owned by argv, which lives
  // past the call.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  GError* err = nullptr;
  // G_SPAWN_SEARCH_PATH finds the program by name in PATH. The child is not waited on, so only a
  // failure to start is reported, never its exit status.
  if (!g_spawn_async(nullptr, args.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr,
                     &err)) {
    std::string text = err ? err->message : "could not start " + argv[0];
    g_clear_error(&err);
    return base::Error(text);
  }
  return {};
}

}  // namespace

// The setting reaches the engine through the environment, so it must be set before any web process
// starts. FALSE keeps a JSC_useJIT value that is already set.
void PrepareEngine() {
  // JavaScriptCore's compilers keep their own code and data in every
  // process that runs script: about 8 MB in the page's process for this
  // page of forms and lists, which its interpreter runs fast enough.
  g_setenv("JSC_useJIT", "false", FALSE);
}

// Builds the context, the view and the window but shows nothing; Show must follow. Every callback
// that receives this keeps the pointer, so the shell must outlive the view and the window.
GtkShell::GtkShell(App& app, AssetFunc assets) : app_(app), assets_(std::move(assets)) {
  // The page is the program's own carried files and keeps nothing in the
  // engine's storage: a context without it writes no cookies, caches or
  // site databases into the user's folders, and its network process opens
  // none of them (about 1.5 MB less). It lives as long as the program.
  context_ = webkit_web_context_new_ephemeral();
  WebKitWebContext* context = context_;
  webkit_web_context_register_uri_scheme(
      context, "app",
      [](WebKitURISchemeRequest* request, gpointer self) {
        auto* shell = static_cast<GtkShell*>(self);
        std::string path = webkit_uri_scheme_request_get_path(request);
        // For example, "/css/a.css" becomes "css/a.css", and "/" becomes "", which is then served
        // as index.html.
        if (!path.empty() && path[0] == '/') path.erase(0, 1);
        if (path.empty()) path = "index.html";
        std::optional<std::string_view> data = shell->assets_(path);
        // A path that assets_ does not carry finishes the request with a not-found error instead
        // of an empty body.
        if (!data) {
          GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s is not carried", path.c_str());
          webkit_uri_scheme_request_finish_error(request, err);
          g_error_free(err);
          return;
        }
        // The carried data lives for the program's whole life.
        GInputStream* stream = g_memory_input_stream_new_from_data(data->data(),
                                                                   static_cast<gssize>(data->size()), nullptr);
        webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(data->size()),
                                         MimeOf(path).c_str());
        g_object_unref(stream);
      },
      this, nullptr);
  // Marks app: as a secure scheme, so the engine treats the page like one loaded over HTTPS.
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(context), "app");

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Injected into the top frame only, and before any page script runs, so window.kelva exists when
  // the page's own code starts.
  WebKitUserScript* script = webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                                    nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  g_signal_connect(content, "script-message-received::kelva",
                   G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
                     auto* shell = static_cast<GtkShell*>(self);
                     if (!IsOurPage(webkit_web_view_get_uri(shell->view_))) return;
                     G_GNUC_BEGIN_IGNORE_DEPRECATIONS
                     JSCValue* value = webkit_javascript_result_get_js_value(result);
                     G_GNUC_END_IGNORE_DEPRECATIONS
                     if (!jsc_value_is_string(value)) return;
                     char* text = jsc_value_to_string(value);
                     shell->OnMessage(text);
                     g_free(text);
                   }),
                   this);
  // The name must match the "kelva" in the signal detail above and
  // window.webkit.messageHandlers.kelva in the bridge script.
  webkit_user_content_manager_register_script_message_handler(content, "kelva");

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                       "user-content-manager", content, nullptr));
  g_object_unref(content);
  // Without a GPU, compositing is done on the CPU and costs memory that this
  // page of forms and lists gains nothing from: draw without it.
  if (!HasRenderNode()) {
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view_),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  // Start-up (the page's files, the first calls' answers) leaves freed heap
  // behind in this process; once the page has loaded, give it back.
  g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
                     // Runs on every finished load, reloads included, and not only the first one.
                     if (event == WEBKIT_LOAD_FINISHED) malloc_trim(0);
                   }),
                   nullptr);
  GdkRGBA background{241 / 255.0, 245 / 255.0, 249 / 255.0, 1.0};
  webkit_web_view_set_background_color(view_, &background);
  // The page never leaves the carried files.
  g_signal_connect(view_, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision,
                                  WebKitPolicyDecisionType type, gpointer) -> gboolean {
                     // Responses are always let through; only navigations and new-window requests
                     // are checked below.
                     if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
                     WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
                         WEBKIT_NAVIGATION_POLICY_DECISION(decision));
                     const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
                     if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && IsOurPage(uri)) return FALSE;
                     webkit_policy_decision_ignore(decision);
                     return TRUE;
                   }),
                   nullptr);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), "KELVA Updater");
  gtk_window_set_default_size(GTK_WINDOW(window_), kWidth, kHeight);
  // The size request, the fixed size and min = max geometry hints together hold the window at
  // kWidth by kHeight.
  gtk_widget_set_size_request(window_, kWidth, kHeight);
  gtk_window_set_resizable(GTK_WINDOW(window_), FALSE);
  GdkGeometry hints{};
  hints.min_width = hints.max_width = kWidth;
  hints.min_height = hints.max_height = kHeight;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints,
                                static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     auto* shell = static_cast<GtkShell*>(self);
                     // If beforeClose returns true, the window stays open. If it returns false,
                     // GTK destroys the window, and the destroy handler below ends gtk_main.
                     return shell->app_.beforeClose(shell) ? TRUE : FALSE;
                   }),
                   this);
  g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { gtk_main_quit(); }), nullptr);
}

void GtkShell::Show() {
  gtk_widget_show_all(window_);
  // index.html is served by the app: handler registered in the constructor.
  webkit_web_view_load_uri(view_, "app:///index.html");
}

void GtkShell::OnMessage(const std::string& text) {
  model::Json msg = model::Json::parse(text, nullptr, false);
  if (!msg.is_object() || !msg.contains("id") || !msg["id"].is_number_integer()) return;
  int64_t id = msg["id"].get<int64_t>();
  // A missing or non-string name becomes "", and missing args become an empty array; CallBound
  // decides what these mean.
  std::string name = msg.contains("name") && msg["name"].is_string() ? msg["name"].get<std::string>() : "";
  model::Json args = msg.contains("args") ? msg["args"] : model::Json::array();
  auto answer = [this, id](const model::Json& a) {
    // The id is sent back so the bridge settles the matching promise, with an object holding
    // either "result" or "error", which is the form __kelvaAnswer reads.
    RunScript("window.__kelvaAnswer(" + std::to_string(id) + "," + model::DumpJSON(a) + ");");
  };
  try {
    // Each call gets its own detached thread, so a slow call blocks neither the GTK main thread
    // nor other calls. The thread holds this, so the shell must outlive every call.
    std::thread([this, answer, name = std::move(name), args = std::move(args)] {
      try {
        base::Expected<model::Json> r = CallBound(app_, name, args);
        answer(r.ok() ? model::Json{{"result", *r}} : model::Json{{"error", r.error().message()}});
      } catch (const std::exception& e) {
        // An exception from the call is turned into an error answer, so it does not leave the
        // thread and end the program through std::terminate.
        answer({{"error", std::string("the answer could not be made: ") + e.what()}});
      }
    }).detach();
  } catch (const std::system_error& e) {
    // std::thread throws std::system_error when no thread can be created; the page still gets an
    // answer.
    answer({{"error", std::string("the call could not be started: ") + e.what()}});
  }
}

void GtkShell::RunScript(const std::string& script) {
  // The script is copied into the job and run on the main thread, so RunScript can be called from
  // any thread.
  Post([this, script] {
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  });
}

void GtkShell::Emit(std::string_view channel, const model::Json& payload) {
  // The && drops an event sent before the bridge has defined __kelvaEvent, instead of raising an
  // error in the page. The channel is written as a JSON string, so quotes in it are escaped.
  RunScript("window.__kelvaEvent && window.__kelvaEvent(" + model::DumpJSON(std::string(channel)) + "," +
            model::DumpJSON(payload) + ");");
}

base::Expected<std::string> GtkShell::Question(const QuestionDialog& d) {
  // d is captured by reference, which holds only because OnMain blocks until the lambda has run.
  return OnMain([this, &d]() -> base::Expected<std::string> {
    GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(window_), GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION,
                                               GTK_BUTTONS_NONE, "%s", d.Message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), d.Title.c_str());
    for (size_t i = 0; i < d.Buttons.size(); ++i) {
      // Each button's response id is its index, so response 1 maps back to d.Buttons[1]. A
      // DefaultButton that is not in the list sets no default.
      gtk_dialog_add_button(GTK_DIALOG(dialog), d.Buttons[i].c_str(), static_cast<int>(i));
      if (d.Buttons[i] == d.DefaultButton) gtk_dialog_set_default_response(GTK_DIALOG(dialog), static_cast<int>(i));
    }
    int response = gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    // Closing the dialog gives a negative response, such as GTK_RESPONSE_DELETE_EVENT, which is
    // answered as an empty string.
    if (response >= 0 && static_cast<size_t>(response) < d.Buttons.size()) return d.Buttons[response];
    return std::string();  // dismissed
  });
}

base::Expected<std::string> GtkShell::SaveFile(const SaveDialog& d) {
  return OnMain([this, &d]() -> base::Expected<std::string> {
    GtkWidget* dialog = gtk_file_chooser_dialog_new(d.Title.c_str(), GTK_WINDOW(window_),
                                                    GTK_FILE_CHOOSER_ACTION_SAVE, "_Cancel", GTK_RESPONSE_CANCEL,
                                                    "_Save", GTK_RESPONSE_ACCEPT, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    // GTK asks the user before overwriting an existing file.
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (!d.DefaultFilename.empty()) gtk_file_chooser_set_current_name(chooser, d.DefaultFilename.c_str());
    for (const FileFilter& f : d.Filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.DisplayName.c_str());
      gtk_file_filter_add_pattern(filter, f.Pattern.c_str());
      gtk_file_chooser_add_filter(chooser, filter);
    }
    std::string path;
    if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
      char* name = gtk_file_chooser_get_filename(chooser);
      if (name != nullptr) path = name;
      g_free(name);
    }
    gtk_widget_destroy(dialog);
    // Cancel or close returns "", the same as a dismissed question.
    return path;
  });
}

base::Error GtkShell::SetClipboard(const std::string& text) {
  return OnMain([&text]() -> base::Error {
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    if (clipboard == nullptr) return base::Error("no clipboard");
    gtk_clipboard_set_text(clipboard, text.c_str(), static_cast<gint>(text.size()));
    // Hands the text to a clipboard manager, if one is running, so it stays available after the
    // program quits.
    gtk_clipboard_store(clipboard);
    return {};
  });
}

base::Error GtkShell::OpenURL(const std::string& url) {
  // Only web addresses: anything else could make the opener run a program.
  if (!g_str_has_prefix(url.c_str(), "https://") && !g_str_has_prefix(url.c_str(), "http://")) {
    return base::Error("not a web address: " + url);
  }
  return Spawn({"xdg-open", url});
}

namespace {

// Asks the session's file manager to show the file selected
// (org.freedesktop.FileManager1); false when there is none to ask.
bool ShowSelected(const std::string& path) {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (bus == nullptr) {
    g_clear_error(&err);
    return false;
  }
  char* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  bool shown = false;
  if (uri != nullptr) {
    GVariantBuilder uris;
    g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&uris, "s", uri);
    // Waits up to 3000 ms. An error, a timeout or a missing file manager service leaves shown
    // false, and the caller then falls back.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, &err);
    shown = reply != nullptr;
    if (reply != nullptr) g_variant_unref(reply);
    g_clear_error(&err);
    g_free(uri);
  }
  g_object_unref(bus);
  return shown;
}

}  // namespace

base::Error GtkShell::RevealFile(const std::string& path) {
  // The fallback opens the containing folder without selecting the file: "/tmp/x/a.txt" opens
  // "/tmp/x".
  if (ShowSelected(path)) return {};
  char* dir = g_path_get_dirname(path.c_str());
  std::string folder = dir;
  g_free(dir);
  return Spawn({"xdg-open", folder});
}

void GtkShell::Quit() {
  // Posted so Quit works from any thread. Destroying the window skips delete-event, so beforeClose
  // is not asked, and the destroy handler ends gtk_main.
  Post([this] { gtk_widget_destroy(window_); });
}

}  // namespace kelva::app::gtk
