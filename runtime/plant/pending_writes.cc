/*
 * Retries failed writes and keeps one entry per kind and control point, so a newer value replaces
 * the kept one.
 */
#include "runtime/plant/pending_writes.h"

namespace kelva::plant {

void PendingWrites::Write(const PendingWrite& w, const Writer& writer) {
  if (writer(w)) return;
  for (PendingWrite& e : entries_) {
    if (e.kind == w.kind && e.control_point_id == w.control_point_id) {
      e.value = w.value;
      return;
    }
  }
  // At kMax a new key is dropped, while an existing key is still updated above.
  if (entries_.size() < kMax) entries_.push_back(w);
}

void PendingWrites::RetryAll(const Writer& writer) {
  std::vector<PendingWrite> kept;
  for (const PendingWrite& e : entries_) {
    if (!writer(e)) kept.push_back(e);
  }
  entries_ = std::move(kept);
}

}  // namespace kelva::plant
