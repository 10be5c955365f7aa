// Shared state of the stand-in's parts (internal to runtime/platform).
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "runtime/platform/standin.h"

namespace kelva::platform {

struct Standin::State {
  StandinPaths paths;
  mutable std::mutex mu;
  // Everything below is guarded by mu.
  StandinConfig config;
  bool config_loaded = false;
  int lock_fd = -1;
  bool device_open = false;
  std::map<std::string, int> calls;
  std::map<std::string, int> faults;  // set by FailCall, checked before config faults
  uint8_t input[kImageBytes] = {};
  uint8_t output[kImageBytes] = {};

  // Process image calls running now (on any thread); not guarded by mu, as
  // a stalled call waits outside it.
  std::atomic<int> image_calls{0};

  // Counts a call and reports whether it is to fail. Caller holds mu.
  bool Fails(const std::string& call);
  // The milliseconds a call is to stall (0: none). Caller holds mu.
  int StallMs(const std::string& call);
  std::string File(const char* name) const { return paths.dir + "/" + name; }
};

}  // namespace kelva::platform
