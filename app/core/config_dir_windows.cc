/*
 * The Windows lookup uses only %AppData%; when it is unset or empty the result is an error.
 */
#include <cstdlib>
#include <string>

#include "app/core/config_dir.h"

namespace kelva::app {

base::Expected<std::string> UserConfigDir() {
  const char* appData = std::getenv("AppData");
  if (appData == nullptr || appData[0] == '\0') {
    return base::Error("%AppData% is not defined");
  }
  return std::string(appData);
}

}  // namespace kelva::app
