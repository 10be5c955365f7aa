// The two-stage controller scan: a sweep of TCP port 22 over every host of
// the prefixes, then a probe of each host that answered.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/sync.h"
#include "internal/discover/prefix.h"
#include "internal/model/model.h"

namespace kelva::discover {

// Given a host's dotted address, the Device to report and whether to list it.
using ProbeFunc = std::function<std::pair<model::Device, bool>(const std::string& host)>;
// Called with each listed Device; may be called from several threads at once.
using ReportFunc = std::function<void(const model::Device&)>;

// The scan's limits. Scan uses the defaults; tests shrink or redirect them.
struct ScanLimits {
  uint16_t Port = 22;
  std::chrono::milliseconds ConnectLimit{300};
  int PortSlots = 16;
  int ProbeSlots = 2;
  base::ThreadStarter StartThread = base::StartThread;  // tests refuse threads
};

// Sweeps the hosts of every prefix (each address once, prefix by prefix) and
// probes, in the order they answered, those whose port accepts a connection;
// reports each Device the probe says to list. Returns when every task has
// ended. Cancelling `stop` ends connects in progress at once and starts no
// further connect or probe; probes already running complete and are still
// reported. Returns at once without prefixes, probe or report function.
// Blocks the calling thread; uses PortSlots + ProbeSlots worker threads.
// When a worker cannot be started the scan stops as if cancelled, waits for
// the workers it has, and returns that error; otherwise no error.
base::Error Scan(std::stop_token stop, const std::vector<Prefix>& prefixes, const ProbeFunc& probe,
                 const ReportFunc& report, const ScanLimits& limits = {});

// The deduplicated hosts of the prefixes, in sweep order.
std::vector<uint32_t> SweepOrder(const std::vector<Prefix>& prefixes);

}  // namespace kelva::discover
