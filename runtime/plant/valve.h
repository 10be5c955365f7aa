// The plant's state as the control cycle keeps it: one ValveState per control
// point and valve kind, with the five block records taken from its run
// conditions. Plain data; the rules live in timing.h and evaluate.h.
#pragma once

#include <cstdint>
#include <string>

#include "runtime/plant/global_parameters.h"

namespace kelva::plant {

enum ValveKind : int32_t { kImmersion = 0, kVentilation = 1 };

// Why the evaluation last opened or closed a valve; set where the decision is
// taken, so the change reports give the true cause.
enum class ValveCause : int32_t {
  kNone = 0,
  kSchedule,      // opened: its interval came round
  kQueueRelease,  // opened: left the head of the queue
  kPostLaf,       // opened: post-LAF immersion
  kFastDrain,     // opened: ventilation of a fast drainage
  kDurationEnd,   // closed: effective duration reached
  kPostLafEnd,    // closed: post-LAF immersion over
  kFastDrainEnd,  // closed: fast drainage over
  kBlockEnd,      // closed: its block ended
  kCpFinished,    // closed: block 5 ended, the culture is finished
  kDeactivated,   // closed: the control point is inactive
};

// One run condition as seen by one valve kind: eighteen 32-bit values.
struct BlockRecord {
  int32_t run_condition_id = 1;  // 1 is the placeholder
  int32_t run_period = 0;        // days; 0 never ends the block by time
  int32_t frequency = 0;         // minutes from one opening to the next
  int32_t duration = 0;          // seconds
  float pressure = 0;            // bar
  int32_t post_laf_active = 0;
  int32_t fast_drainage_active = 0;
  int32_t fast_drainage_start = 0;     // seconds
  int32_t fast_drainage_duration = 0;  // seconds
  float fast_drainage_pressure = 0;    // bar
  int32_t frequency_variation_active = 0;
  int32_t duration_variation_active = 0;
  int32_t frequency_variation_start = 0;  // days
  int32_t duration_variation_start = 0;   // days
  int32_t frequency_variation_value = 0;  // minutes
  int32_t duration_variation_value = 0;   // seconds
  int32_t frequency_variation_interval = 0;  // days
  int32_t duration_variation_interval = 0;   // days
};
static_assert(sizeof(BlockRecord) == 72, "the configuration hash covers 18 x 4 bytes per block");

struct ValveState {
  int32_t id = 0;
  std::string name;
  int32_t kind = kImmersion;
  int32_t active = 0;
  int32_t manual = 0;
  int32_t manual_seconds = 0;
  int32_t output_module = 0;
  int32_t output_channel = 0;
  BlockRecord blocks[5];
  int32_t block = 0;  // 1..5, 0 when inactive
  int32_t seconds_in_block = 0;
  int32_t seconds_open = 0;
  int32_t seconds_since_opening = 0;
  int32_t queue_position = 0;  // 0 not queued, 1 head
  int32_t open = 0;
  int32_t post_laf = 0;
  int32_t fast_drainage = 0;
  ValveCause cause = ValveCause::kNone;  // of the last open or close; not kept in retain
  bool seen = false;

  const BlockRecord* current() const { return block >= 1 && block <= 5 ? &blocks[block - 1] : nullptr; }
};

// One row of the control point join, as the configuration store delivers it.
struct ControlPointConfig {
  int32_t id = 0;
  std::string name;
  int32_t active = 0;
  int32_t manual[2] = {0, 0};         // by valve kind
  int32_t output_module[2] = {0, 0};  // by valve kind
  int32_t output_channel[2] = {0, 0};
  BlockRecord blocks[2][5];           // by valve kind, blocks 1..5
};

}  // namespace kelva::plant
