// What the change reports compare from one cycle to the next: one
// PointSnapshot per valve, taken after the configuration read and after the
// evaluation. Pure data and functions; used by the control cycle thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/plant/valve.h"

namespace kelva::plant {

struct PointSnapshot {
  int32_t id = 0;
  int32_t kind = kImmersion;
  int32_t active = 0;
  int32_t block = 0;
  int32_t open = 0;
  int32_t queue_position = 0;
  int32_t post_laf = 0;
  int32_t fast_drainage = 0;
  int32_t manual = 0;
  int32_t output_module = 0;
  int32_t output_channel = 0;
  uint32_t config_hash = 0;
  std::string name;
  ValveCause cause = ValveCause::kNone;  // why it last opened or closed
};

// 32-bit FNV-1a (offset basis 0x811C9DC5, prime 16777619) over the name's
// bytes up to the first zero (at most 80), the output module and channel (4
// bytes each) and the five block records (360 bytes), every 32-bit value
// little-endian as the records hold it.
uint32_t ConfigHash(const ValveState& v);

PointSnapshot Snapshot(const ValveState& v);
std::vector<PointSnapshot> Snapshots(const std::vector<ValveState>& valves);
// The same, taking each valve's configuration hash from `same_config` (the
// snapshots after this cycle's read: the evaluation changes no configuration
// field) where it holds the valve, and hashing only the others.
std::vector<PointSnapshot> Snapshots(const std::vector<ValveState>& valves,
                                     const std::vector<PointSnapshot>& same_config);

}  // namespace kelva::plant
