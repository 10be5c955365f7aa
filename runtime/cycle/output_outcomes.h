// The outcome of a cycle's output write (step 15) and the pressure setpoint
// report (step 10): OUTPUT_APPLIED for every digital output that changed,
// for each valve command whether its output followed it (OUTPUT_APPLIED
// ALREADY, OUTPUT_NOT_APPLIED), OUTPUT_WRITE_RETRIED when the write needed
// more than three attempts, and PRESSURE_SETPOINT when the setpoint moved.
//
// Used by the control cycle thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "runtime/bus/cycle_io.h"
#include "runtime/bus/layout.h"
#include "runtime/cycle/commands.h"
#include "runtime/log/event_log.h"
#include "runtime/plant/evaluate.h"
#include "runtime/plant/lights.h"
#include "runtime/plant/valve.h"
#include "runtime/strings/strings.h"

namespace kelva::cycle {

// Who drives a digital output: the first valve in priority order on it (as
// Plant::ApplyOutputs decides), else the light point on it, else nobody.
struct OutputOwner {
  std::string text =
      strings::Text(strings::kOwnerNone);  // "<control point> immersion", the light point's name, or "none"
  bool is_valve = false;
  int32_t id = 0;    // control point, when a valve
  int32_t kind = 0;  // valve kind, when a valve
  int32_t manual = 0;
  bool known() const { return text != strings::Text(strings::kOwnerNone); }
};

// One owner per entry of `outputs`.
std::vector<OutputOwner> OutputOwners(const std::vector<bus::AddressEntry>& outputs,
                                      const std::vector<plant::ValveState>& valves,
                                      const std::vector<plant::LightPoint>& lights);

class OutputReporter {
 public:
  explicit OutputReporter(log::EventLog& log) : log_(log) {}

  // `outputs` with the states just written, `owners` from OutputOwners,
  // `ms` since the cycle's evaluation began. A write that was given up
  // changed nothing on the bus: its commands are reported not applied
  // (KBUS_ERROR) and the next successful write reports the changes.
  void Report(const std::vector<bus::AddressEntry>& outputs, const std::vector<OutputOwner>& owners,
              const std::vector<CommandRecord>& commands, const bus::WriteAttempts& attempts, int64_t ms);

 private:
  log::EventLog& log_;
  bool written_ = false;       // a write of this run has succeeded
  std::vector<int32_t> last_;  // the states of that write, per output entry
};

class SetpointReporter {
 public:
  static constexpr double kThresholdBar = 0.005;
  explicit SetpointReporter(log::EventLog& log) : log_(log) {}
  // Records PRESSURE_SETPOINT when the controller is a real row (Id >= 2) and
  // the setpoint was never recorded or moved by more than kThresholdBar.
  void Report(int32_t controller_id, double setpoint, plant::SetpointCause cause);

 private:
  log::EventLog& log_;
  std::optional<double> last_;
};

}  // namespace kelva::cycle
