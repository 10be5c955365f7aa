// kelva-updater-web: the updater's App and front end for a browser on this
// machine. Prints the address to open (with its per-run token) as its only
// line of output and serves until SIGINT or SIGTERM.
#include <glib-unix.h>
#include <glib.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "app/core/app.h"
#include "app/core/real_controllers.h"
#include "app/program/carried.h"
#include "app/program/listen_fds.h"
#include "app/web/web_shell.h"

namespace {

int fail(const std::string& text) {
  std::fprintf(stderr, "kelva-updater-web: %s\n", text.c_str());
  return 1;
}

}  // namespace

int main() {
  using namespace kelva::app;
  std::signal(SIGPIPE, SIG_IGN);
  if (auto err = program::CheckFrontend()) return fail(err.message());
  RealControllers controllers;
  RealReleases releases;
  App::Options options;
  options.release.source = &releases;
#if defined(KELVA_DEVELOPMENT_BUILD)
  // kelva-updater-web-dev: this program as a development build makes it.
  options.build.packageVersion = "dev";
#endif
  std::unique_ptr<App> app = App::NewApp(std::string(program::WebPackage()), controllers, options);
  app->setCarriedRuntime(program::RuntimeManifest(), program::RuntimeProgram());
  // Read through once for its digest; read again only for an install.
  program::ReleaseCarried(program::RuntimeProgram());
  auto token = web::NewToken();
  if (!token) return fail(token.error().message());

  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  web::WebShell shell(*app, program::FrontendAsset, *token);
  shell.SetQuit([loop] { g_main_loop_quit(loop); });
  int fd = program::InheritedListenFd();
  kelva::base::Error err = fd >= 0 ? shell.ListenFd(fd) : shell.ListenLoopback();
  if (err) return fail(err.message());
  for (int sig : {SIGINT, SIGTERM}) {
    g_unix_signal_add(sig, [](gpointer l) -> gboolean {
      g_main_loop_quit(static_cast<GMainLoop*>(l));
      return G_SOURCE_REMOVE;
    }, loop);
  }

  app->startup(&shell);
  std::printf("%s\n", shell.url().c_str());
  std::fflush(stdout);
  g_main_loop_run(loop);
  app->shutdown(&shell);
  // Background tasks are not waited for.
  std::fflush(nullptr);
  std::_Exit(0);
}
