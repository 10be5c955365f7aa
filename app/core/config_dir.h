// The user's configuration folder, where the updater keeps its pinned host
// keys ("KELVA Updater/known_hosts").
//
// Linux and other POSIX systems: $XDG_CONFIG_HOME when set to an absolute
// path, else $HOME/.config. Windows: the roaming application-data folder
// (%AppData%). The folder itself is not created here.
#pragma once

#include <string>

#include "internal/base/error.h"

namespace kelva::app {

base::Expected<std::string> UserConfigDir();

// The host key store's file inside a configuration folder.
std::string KnownHostsPath(const std::string& configDir);

}  // namespace kelva::app
