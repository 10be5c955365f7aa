#include <cstdlib>
#include <string>

#include "app/core/config_dir.h"

namespace kelva::app {

base::Expected<std::string> UserConfigDir() {
  // Relative values are invalid by the XDG rules and are ignored.
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg);
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] == '\0') {
    return base::Error("neither $XDG_CONFIG_HOME nor $HOME are defined");
  }
  return std::string(home) + "/.config";
}

}  // namespace kelva::app
