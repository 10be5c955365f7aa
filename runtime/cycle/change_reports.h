// The change reports of the control points: after the configuration read
// (step 6 of reading the control points) and after the evaluation (step 8),
// one PointSnapshot per valve is compared with the one before and every
// difference becomes an event. Valve events (open, close, queue, manual,
// configuration) are recorded per valve; the control point's own events
// (added, deleted, activated, deactivated, block, post-LAF, fast drainage,
// finished, state restored) once per point, on its immersion valve. The valve
// commands found are kept for the output outcome of the same cycle.
//
// Used by the control cycle thread only.
#pragma once

#include <cstdint>
#include <vector>

#include "runtime/cycle/commands.h"
#include "runtime/log/event_log.h"
#include "runtime/plant/lights.h"
#include "runtime/plant/snapshot.h"
#include "runtime/plant/valve.h"

namespace kelva::cycle {

class ChangeReporter {
 public:
  explicit ChangeReporter(log::EventLog& log) : log_(log) {}

  // After the read, restore and pending writes. Starts the cycle's command
  // list. The first call whose join succeeded (`read_ok`) records
  // CP_STATE_RESTORED for every control point instead of comparing.
  void AfterRead(const std::vector<plant::ValveState>& valves, bool read_ok);
  // After the evaluation: open, close, queue, block, post-LAF, fast drainage
  // and finished events against the snapshot of AfterRead. `max_valves` is
  // the valve limit of the cycle (for QUEUE_WAIT).
  void AfterEvaluation(const std::vector<plant::ValveState>& valves, int64_t max_valves);

  // A command found elsewhere (the manual switch-off of the evaluation).
  void AddCommand(CommandRecord c);
  const std::vector<CommandRecord>& commands() const { return commands_; }

 private:
  void Restored(const std::vector<plant::PointSnapshot>& now);
  void ConfigChanges(const std::vector<plant::PointSnapshot>& now);
  void StateChanges(const std::vector<plant::PointSnapshot>& now,
                    const std::vector<plant::ValveState>& valves, int64_t max_valves);
  void Point(const plant::PointSnapshot& s, int severity, const char* category, const char* code,
             const char* reason, int32_t block, std::string details = {});
  void Valve(const plant::PointSnapshot& s, int severity, const char* category, const char* code,
             const char* reason, int32_t block, std::string details = {});
  void Command(const plant::PointSnapshot& s, int32_t state, int32_t block);

  log::EventLog& log_;
  bool restored_ = false;
  std::vector<plant::PointSnapshot> previous_;  // after the last evaluation
  std::vector<plant::PointSnapshot> read_;      // this cycle's, after the read
  std::vector<CommandRecord> commands_;
};

// LIGHT_ON / LIGHT_OFF for the changes EvaluateLights returned over
// `outputs` (the digital output list).
void ReportLightChanges(log::EventLog& log, const std::vector<bus::AddressEntry>& outputs,
                        const std::vector<plant::LightChange>& changes);

}  // namespace kelva::cycle
