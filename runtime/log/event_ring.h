// The in-memory queue of rows waiting for log.db.
//
// A fixed array of 2048 slots used as a circular queue. When it is full, the
// oldest debug or info event is dropped to make room (the slots behind it
// keep their order), or the oldest slot of any kind when there is none, so
// warnings and valve log rows survive longest. Allocated once; used by the
// control cycle thread only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace kelva::log {

enum class SlotKind : uint32_t { kEmpty = 0, kValveRow = 1, kEvent = 2 };

struct Slot {
  SlotKind kind;
  uint32_t ms;
  int64_t utc;  // wall-clock seconds: 64 bits, past 2038 as well
  int64_t mono_ms;
  int64_t tick;
  char name[80];
  int32_t ints[5];  // valve row: type, block, value, post-LAF busy, fast drainage busy
  int32_t block;    // event: -1 for none
  uint32_t severity;
  char category[16];
  char code[32];
  char subject_type[4];
  int32_t subject_id;  // 0 for none
  uint32_t has_value;
  double value;
  char output[8];
  char reason[24];
  char details[200];
};
static_assert(sizeof(Slot) == 440, "2048 slots of 440 bytes");

// Copies `text` into a fixed field, cut to the field less one byte on a
// UTF-8 character boundary, zero-terminated.
template <size_t N>
void SetField(char (&field)[N], std::string_view text);

void CopyField(char* field, size_t size, std::string_view text);

template <size_t N>
void SetField(char (&field)[N], std::string_view text) {
  CopyField(field, N, text);
}

class EventRing {
 public:
  static constexpr size_t kCapacity = 2048;

  EventRing();

  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  // Slot `i` counted from the oldest (0 <= i < size()).
  const Slot& at(size_t i) const { return (*slots_)[(head_ + i) % kCapacity]; }
  Slot& at(size_t i) { return (*slots_)[(head_ + i) % kCapacity]; }

  // Appends a zeroed slot, dropping one first when full; returns the new
  // slot for the caller to fill.
  Slot& Push();
  // Removes the `n` oldest slots.
  void PopFront(size_t n);
  // Removes the slot at position `i`, moving the later ones up.
  void RemoveAt(size_t i);
  // Removes the slots of `kind` among the `n` oldest, keeping the order of
  // the rest.
  void RemoveKindInFront(size_t n, SlotKind kind);
  // Rows dropped since the ring was made.
  uint64_t dropped() const { return dropped_; }

 private:
  std::unique_ptr<std::array<Slot, kCapacity>> slots_;
  size_t head_ = 0;
  size_t count_ = 0;
  uint64_t dropped_ = 0;
};

}  // namespace kelva::log
