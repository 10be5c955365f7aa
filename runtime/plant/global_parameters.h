// The four values of GlobalParameters row 1 the runtime reads every cycle:
// used by the evaluation (post-LAF timing and pressure, the valve limit) and
// compared from cycle to cycle by the configuration report. Plain data, no
// dependencies, so the logging side can hold it too.
#pragma once

#include <cstdint>

namespace kelva::plant {

struct GlobalParameters {
  int64_t post_laf_start = 0;     // seconds into the block
  int64_t post_laf_duration = 0;  // seconds
  double post_laf_pressure = 0;   // bar
  int64_t max_simultaneous_valves = 0;
  bool operator==(const GlobalParameters&) const = default;
};

}  // namespace kelva::plant
