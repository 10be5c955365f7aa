#include "app/core/config_dir.h"

#include <filesystem>

namespace kelva::app {

std::string KnownHostsPath(const std::string& configDir) {
  // Joined with the platform's own separator; OpenKnownHosts splits on it.
  return (std::filesystem::path(configDir) / "KELVA Updater" / "known_hosts").string();
}

}  // namespace kelva::app
