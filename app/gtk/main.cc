// KELVA-Updater: the desktop window. No arguments; needs a display.
#include <gtk/gtk.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "app/core/app.h"
#include "app/core/real_controllers.h"
#include "app/gtk/gtk_shell.h"
#include "app/program/carried.h"

int main(int argc, char** argv) {
  using namespace kelva::app;
  gtk::PrepareEngine();
  std::signal(SIGPIPE, SIG_IGN);
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "KELVA-Updater: cannot open the display\n");
    return 1;
  }
  if (auto err = program::CheckFrontend()) {
    std::fprintf(stderr, "KELVA-Updater: %s\n", err.message().c_str());
    return 1;
  }
  RealControllers controllers;
  RealReleases releases;
  App::Options options;
  options.release.source = &releases;
  std::unique_ptr<App> app = App::NewApp(std::string(program::WebPackage()), controllers, options);
  app->setCarriedRuntime(program::RuntimeManifest(), program::RuntimeProgram());
  // Read through once for its digest; read again only for an install.
  program::ReleaseCarried(program::RuntimeProgram());
  gtk::GtkShell shell(*app, program::FrontendAsset);
  app->startup(&shell);
  shell.Show();
  gtk_main();
  app->shutdown(&shell);
  // Background tasks are not waited for.
  std::fflush(nullptr);
  std::_Exit(0);
}
