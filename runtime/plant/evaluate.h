// One cycle of the irrigation logic over the valve list: block progression,
// priority order, closing, opening with the first-come queue against the
// valve limit, and the automatic switch-off of manual commands. Counts
// control cycles only; never reads a clock. Runs on the control cycle thread.
#pragma once

#include <vector>

#include "runtime/plant/valve.h"

namespace kelva::plant {

// What the evaluation asks of the rest of the runtime.
class PlantSink {
 public:
  virtual ~PlantSink() = default;
  // A valve opened, closed or began a block: one valve log row.
  virtual void ValveRow(const ValveState& v) = 0;
  // The culture finished after block 5: ControlPoint.Active = 0.
  virtual void Finished(int32_t control_point_id) = 0;
  // A manual command timed out: ManualImmersion / ManualVentilation = 0.
  virtual void ManualTimedOut(const ValveState& v) = 0;
};

inline constexpr int kManualLimitImmersion = 120;
inline constexpr int kManualLimitVentilation = 60;

// Step 7 of reading the control points.
void Evaluate(std::vector<ValveState>& valves, const GlobalParameters& globals, PlantSink& sink);

// The parts of Evaluate, in the order it runs them.
void ProgressBlocks(std::vector<ValveState>& valves, PlantSink& sink);
void SortByPriority(std::vector<ValveState>& valves);
void CloseValves(std::vector<ValveState>& valves, const GlobalParameters& globals, PlantSink& sink);
void OpenValves(std::vector<ValveState>& valves, const GlobalParameters& globals, PlantSink& sink);
void TimeOutManual(std::vector<ValveState>& valves, PlantSink& sink);

// The valve slots in use, counted up to `limit`: every open valve not in
// post-LAF and every closed immersion valve in fast drainage.
int64_t OccupiedSlots(const std::vector<ValveState>& valves, int64_t limit);

// Removes `v` from the queue, moving the valves behind it up.
void LeaveQueue(std::vector<ValveState>& valves, ValveState& v);

// Where the setpoint came from: the post-LAF pressure, a fast drainage
// pressure, the block's pressure, or the last value held (no valve open).
enum class SetpointCause { kHold, kPostLaf, kFastDrain, kBlock };

// The pressure of the first open valve in list (priority) order; `last` when
// none is open. Stores the cause in `*cause` when given.
double ChooseSetpoint(const std::vector<ValveState>& valves, const GlobalParameters& globals,
                      double last, SetpointCause* cause = nullptr);

}  // namespace kelva::plant
