// test.db writes the runtime owes: ControlPoint.Active (kind 1),
// ManualImmersion (kind 2) and ManualVentilation (kind 3). A write that fails
// is kept (one entry per kind and control point, newest value) and tried
// again at steps 5 and 17 of the cycle; with 128 entries a new one is dropped.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace kelva::plant {

struct PendingWrite {
  int32_t kind;  // 1 Active, 2 ManualImmersion, 3 ManualVentilation
  int32_t control_point_id;
  int32_t value;
  bool operator==(const PendingWrite&) const = default;
};

class PendingWrites {
 public:
  static constexpr size_t kMax = 128;
  // Stores `w` for `control_point_id`; returns true when it was stored.
  using Writer = std::function<bool(const PendingWrite& w)>;

  // Tries `w` at once; keeps it when that fails.
  void Write(const PendingWrite& w, const Writer& writer);
  // Tries every entry in order; the ones that succeed are removed.
  void RetryAll(const Writer& writer);
  const std::vector<PendingWrite>& entries() const { return entries_; }

 private:
  std::vector<PendingWrite> entries_;
};

}  // namespace kelva::plant
