// The configuration reads and writes of the control cycle on test.db: the
// control point join, the light points, the global parameters, the pressure
// controller and the single-column ControlPoint writes. Each read returns
// false when its query failed (the caller keeps its previous configuration).
#pragma once

#include <cstdint>
#include <vector>

#include "runtime/db/db.h"
#include "runtime/plant/lights.h"
#include "runtime/plant/pending_writes.h"
#include "runtime/plant/valve.h"

namespace kelva::store {

bool ReadControlPoints(db::Db& db, std::vector<plant::ControlPointConfig>* out);
bool ReadLightPoints(db::Db& db, std::vector<plant::LightPoint>* out);
bool ReadGlobalParameters(db::Db& db, plant::GlobalParameters* out);

struct PressureController {
  int32_t id = 0;  // 0 when there is none
  double min_value = 0;
  double max_value = 0;
  int32_t output_module = 0;
  int32_t output_channel = 0;
};
// The real row with the lowest Id, else the placeholder.
bool ReadPressureController(db::Db& db, PressureController* out);

// One pending write as a single-row update (stepped up to three times).
bool WriteControlPoint(db::Db* db, const plant::PendingWrite& w);

}  // namespace kelva::store
