// Light points: three daily windows in the controller's local time switch a
// digital output; outputs that come on are staggered one per second. An
// output no light point uses (any more) is off: a light point deleted or
// moved to another output switches its old output off.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/bus/layout.h"

namespace kelva::plant {

struct LightWindow {
  int32_t active = 0;
  int32_t on_hour = 0, on_minute = 0, off_hour = 0, off_minute = 0;
};

struct LightPoint {
  int32_t id = 0;
  std::string name;
  int32_t active = 0;
  int32_t output_module = 0;
  int32_t output_channel = 0;
  LightWindow windows[3];
};

// What the light evaluation keeps per digital output entry: its state and,
// while it is on, the light point that switched it on.
struct LightOutput {
  int32_t state = 0;
  int32_t light_id = 0;
  std::string name;
};

enum class LightCause {
  kWindow,     // on: window `window` applies
  kWindowEnd,  // off: no window applies
  kInactive,   // off: the light point is inactive
  kDeleted,    // off: the light point is gone
  kMoved,      // off: the light point now uses another output
};

struct LightChange {
  int32_t light_id;
  std::string name;
  size_t output_index;  // into the digital output list
  bool on;
  int window;  // 1..3 for a switch-on; 0 otherwise
  LightCause cause;
};

// The first window (1..3) that applies at minute of day `minute`, or 0.
// Windows ending at or before their start never apply.
int ApplyingWindow(const LightPoint& lp, int minute);

// Sets `states[j]` (one per digital output entry) for every light point whose
// output is in `outputs`, switches off the outputs no light point uses, and
// returns the changes. `wall_s` is the wall-clock epoch second, `minute` the
// local minute of day at that moment.
std::vector<LightChange> EvaluateLights(const std::vector<LightPoint>& lights,
                                        const std::vector<bus::AddressEntry>& outputs,
                                        int64_t wall_s, int minute, std::vector<LightOutput>& states);

}  // namespace kelva::plant
