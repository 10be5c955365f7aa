// The plant as the control cycle drives it: the valve list rebuilt from the
// control point join every cycle, restored from and saved to the retain
// memory, evaluated, and turned into digital output states together with the
// lights. Holds no database or bus handle: the cycle passes in what it read.
// Used by the control cycle thread only.
#pragma once

#include <cstdint>
#include <vector>

#include "runtime/bus/layout.h"
#include "runtime/plant/evaluate.h"
#include "runtime/plant/lights.h"
#include "runtime/plant/pending_writes.h"
#include "runtime/plant/valve.h"

namespace kelva::plant {

struct RetainView {
  uint8_t* data = nullptr;  // null while the retain memory is not open
  size_t size = 0;
};

class Plant {
 public:
  // Steps 2–5 and 7 of reading the control points. `rows` is null when the
  // join failed: the list is kept and still evaluated. `pending` are the
  // writes not yet in test.db, applied over the values just read.
  void Update(const std::vector<ControlPointConfig>* rows, const std::vector<PendingWrite>& pending,
              const GlobalParameters& globals, RetainView retain, PlantSink& sink);
  // Update in its two halves, for a caller that reports in between: steps
  // 2–5 (read, restore, pending writes) and step 7 (the evaluation). A valve
  // of a deleted control point that was open gets its closing row in `sink`.
  void Read(const std::vector<ControlPointConfig>* rows, const std::vector<PendingWrite>& pending,
            RetainView retain, PlantSink& sink);
  void Evaluate(const GlobalParameters& globals, PlantSink& sink);
  // Step 13.
  void Save(RetainView retain) const;

  // The digital output states for step 14: the first valve in priority order
  // on an entry gives (open OR manual); other entries keep the light state.
  void ApplyOutputs(std::vector<bus::AddressEntry>& outputs,
                    const std::vector<LightOutput>& lights) const;

  const std::vector<ValveState>& valves() const { return valves_; }
  std::vector<ValveState>& valves() { return valves_; }

 private:
  std::vector<ValveState> valves_;
};

}  // namespace kelva::plant
