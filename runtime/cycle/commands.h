// The valve commands of one control cycle, as the change reports note them
// for the output outcome of step 15, and the text an output is shown by.
#pragma once

#include <cstdint>
#include <string>

#include "runtime/strings/strings.h"

namespace kelva::cycle {

// One valve command: opened, closed, or a manual command switched on or off.
struct CommandRecord {
  int32_t id = 0;    // control point
  int32_t kind = 0;  // plant::ValveKind
  int32_t output_module = 0;
  int32_t output_channel = 0;
  int32_t state = 0;  // commanded output state
  int32_t block = -1;
  int32_t manual = 0;  // the valve's manual flag after the command
  std::string name;
};

// At most this many commands are kept per cycle; later ones get no outcome.
inline constexpr size_t kMaxCommands = 256;

// "module.channel", e.g. "3.7": the output as the event log shows it.
inline std::string OutputText(int32_t module, int32_t channel) {
  return std::to_string(module) + strings::Text(strings::kOutputSeparator) + std::to_string(channel);
}

inline const char* ValveName(int32_t kind) {
  return kind == 0 ? strings::Text(strings::kValveImmersion) : strings::Text(strings::kValveVentilation);
}

}  // namespace kelva::cycle
