/*
 * Keeps a fixed ring of Slot records that at() addresses by adding head_ to a logical position
 * modulo kCapacity. Push makes room with RemoveAt on the first event of severity 1 or less, or on
 * position 0 when there is none, and then zeroes the next slot. Removals either advance head_ or
 * shift the later slots down, so order is kept.
 */
#include "runtime/log/event_ring.h"

#include <cstring>

#include "runtime/core/json_writer.h"

namespace kelva::log {

void CopyField(char* field, size_t size, std::string_view text) {
  // The cut is size - 1 bytes, so the memset after it always leaves at least one zero terminator.
  const std::string_view kept = core::Utf8Prefix(text, size - 1);
  if (!kept.empty()) std::memcpy(field, kept.data(), kept.size());
  std::memset(field + kept.size(), 0, size - kept.size());
}

EventRing::EventRing() : slots_(std::make_unique<std::array<Slot, kCapacity>>()) {
  std::memset(slots_->data(), 0, sizeof(Slot) * kCapacity);
}

Slot& EventRing::Push() {
  if (count_ == kCapacity) {
    size_t victim = 0;
    for (size_t i = 0; i < count_; ++i) {
      const Slot& s = at(i);
      if (s.kind == SlotKind::kEvent && s.severity <= 1) {
        victim = i;
        break;
      }
    }
    RemoveAt(victim);
    ++dropped_;
  }
  Slot& slot = at(count_);
  std::memset(&slot, 0, sizeof slot);
  ++count_;
  return slot;
}

void EventRing::PopFront(size_t n) {
  if (n > count_) n = count_;
  // Advancing head_ drops the oldest slots without moving any data; the modulo wraps, so with
  // head_ 2040 and n 10 the new head_ is 2.
  head_ = (head_ + n) % kCapacity;
  count_ -= n;
}

void EventRing::RemoveAt(size_t i) {
  if (i >= count_) return;
  if (i == 0) {
    PopFront(1);
    return;
  }
  for (size_t k = i; k + 1 < count_; ++k) at(k) = at(k + 1);
  --count_;
}

void EventRing::RemoveKindInFront(size_t n, SlotKind kind) {
  if (n > count_) n = count_;
  size_t out = 0;
  for (size_t in = 0; in < count_; ++in) {
    if (in < n && at(in).kind == kind) continue;
    if (out != in) at(out) = at(in);
    ++out;
  }
  count_ = out;
}

}  // namespace kelva::log
