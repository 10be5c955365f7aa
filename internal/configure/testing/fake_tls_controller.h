// A controller for tests of the TLS profile change: a FakeDevice laid out as
// the firmware ships it (the seven web server files, mode.conf and tls.conf
// links, the Standard profile, an RSA certificate) whose configuration tool
// relinks tls.conf and restarts the web server, and a FakeReach that sees
// what the web server serves. Tool picks how the tool misbehaves.
//
// Not thread-safe: one test thread.
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "internal/configure/reach.h"
#include "internal/configure/testing/fake_device.h"

namespace kelva::configure::testing {

// What a web server in that profile accepts, as the TLS check reports it.
model::TLSReport Serves(const std::string& profile, const std::string& host = "10.213.4.11");

class FakeReach : public Reach {
 public:
  std::string serving = "standard";  // set by the tool's restart
  std::deque<base::Error> waits;     // answers of the next waits; then success
  std::vector<std::string>* log = nullptr;  // "scan", "wait <seconds>"

  model::TLSReport Scan(const base::Context& ctx) override;
  base::Error WaitWeb(const base::Context& ctx, std::chrono::nanoseconds timeout) override;
};

struct FakeTLSController {
  enum class Tool {
    kWorks,                // relinks and restarts
    kNoRestart,            // relinks; the web server keeps serving the old profile
    kNothing,              // answers success and does nothing
    kFailsBack,            // the switch back to the starting profile fails
    kTimesOutButSwitches,  // the switch away runs out of time, having switched
  };

  FakeTLSController();
  FakeTLSController(const FakeTLSController&) = delete;
  FakeTLSController& operator=(const FakeTLSController&) = delete;

  FakeDevice dev;   // its calls log the reach's waits and scans as well
  FakeReach reach;
  Tool tool = Tool::kWorks;
  std::optional<std::string> readBack;  // what the read-back answers instead of the link

 private:
  RunResult Switch(const std::string& command);
};

}  // namespace kelva::configure::testing
