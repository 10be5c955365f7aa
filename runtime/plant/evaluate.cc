/*
 * Runs one control cycle over the valve list as five passes in a fixed order: block progression,
 * priority sort, closing, opening, then the manual time-out. State lives only in each ValveState's
 * counters and flags (block, seconds counters, open, queue_position, post_laf, fast_drainage) and
 * is carried from one call to the next. The two valves of a control point share an id and are
 * linked through that id. Every opening, closing and block start is reported to the sink as a
 * valve row.
 */
#include "runtime/plant/evaluate.h"

#include <algorithm>
#include <numeric>

#include "runtime/plant/timing.h"

namespace kelva::plant {
namespace {

// The partner valve has the same control point id and the other kind; nullptr when the point has
// only one valve in the list.
ValveState* Other(std::vector<ValveState>& valves, const ValveState& v) {
  for (ValveState& o : valves) {
    if (o.id == v.id && o.kind != v.kind) return &o;
  }
  return nullptr;
}

// Sets the flag on both valves of the point, so a closed immersion keeps counting in OccupiedSlots
// while its ventilation drains.
void SetFastDrainage(std::vector<ValveState>& valves, int32_t id, int32_t on) {
  for (ValveState& o : valves) {
    if (o.id == id) o.fast_drainage = on;
  }
}

bool Running(const ValveState& v) { return v.active != 0 && v.block >= 1 && v.block <= 5; }

// Needs block in 1..5, since it indexes blocks[block - 1]. Run condition 1 ends the block at once;
// otherwise it ends after run_period days, e.g. run_period 1 at seconds_in_block 86400. The
// product is taken in int64 so it cannot overflow.
bool BlockEnds(const ValveState& v) {
  const BlockRecord& b = v.blocks[v.block - 1];
  return b.run_condition_id == 1 ||
         (b.run_period > 0 && int64_t{v.seconds_in_block} >= int64_t{b.run_period} * 86400);
}

}  // namespace

// Positions are 1-based and 0 means not queued. If the valve at 1 leaves a queue of 1, 2, 3, the
// others become 1 and 2.
void LeaveQueue(std::vector<ValveState>& valves, ValveState& v) {
  if (v.queue_position == 0) return;
  for (ValveState& o : valves) {
    if (o.queue_position > v.queue_position) --o.queue_position;
  }
  v.queue_position = 0;
}

int64_t OccupiedSlots(const std::vector<ValveState>& valves, int64_t limit) {
  int64_t occupied = 0;
  for (const ValveState& o : valves) {
    if ((o.open && !o.post_laf) || (!o.open && o.kind == kImmersion && o.fast_drainage)) {
      ++occupied;
    }
  }
  return std::min(occupied, limit);
}

// For an inactive valve, the closing row is sent before block is zeroed, so the row still carries
// the block the valve was open in.
void ProgressBlocks(std::vector<ValveState>& valves, PlantSink& sink) {
  for (ValveState& v : valves) {
    if (v.active == 0) {
      const bool was_open = v.open != 0;
      if (was_open) v.cause = ValveCause::kDeactivated;
      v.open = v.post_laf = v.fast_drainage = 0;
      if (was_open) sink.ValveRow(v);  // the closing, in the block it was open in
      v.block = v.seconds_in_block = v.seconds_open = v.seconds_since_opening = 0;
      LeaveQueue(valves, v);
      continue;
    }
    if (v.block < 1 || v.block > 5) v.block = 1;
    // A zero count marks the first second of a block, which gets its block-start row.
    if (v.seconds_in_block == 0) {
      v.post_laf = v.fast_drainage = 0;
      sink.ValveRow(v);
    }
    ++v.seconds_in_block;
    // The loop lets several placeholder blocks pass in one cycle; the end of block 5 finishes the
    // culture.
    while (BlockEnds(v)) {
      LeaveQueue(valves, v);
      const bool was_open = v.open != 0;
      if (was_open) v.cause = v.block == 5 ? ValveCause::kCpFinished : ValveCause::kBlockEnd;
      v.open = v.seconds_open = v.seconds_since_opening = 0;
      if (was_open) {
        // The closing row of the block that ended: what ran in it is over,
        // though the flags themselves are cleared when the next block begins.
        ValveState closed = v;
        closed.post_laf = closed.fast_drainage = 0;
        sink.ValveRow(closed);
      }
      if (v.block == 5) {
        v.post_laf = v.fast_drainage = 0;
        v.block = v.seconds_in_block = 0;
        v.active = 0;
        // Only the immersion reports Finished, so each point is reported once.
        if (v.kind == kImmersion) sink.Finished(v.id);
        break;
      }
      v.seconds_in_block = 0;
      ++v.block;
    }
  }
}

// Sorts by shorter interval first, then by longer duration through the negated value; valves
// without a current block go last. stable_sort keeps list order among ties, and ChooseSetpoint
// relies on this order.
void SortByPriority(std::vector<ValveState>& valves) {
  auto key = [](const ValveState& v) {
    const BlockRecord* b = v.current();
    if (b == nullptr) return std::pair<int64_t, int64_t>(kNever, 0);
    return std::pair<int64_t, int64_t>(EffectiveInterval(v, *b), -EffectiveDuration(v, *b));
  };
  std::stable_sort(valves.begin(), valves.end(),
                   [&](const ValveState& a, const ValveState& b) { return key(a) < key(b); });
}

void CloseValves(std::vector<ValveState>& valves, const GlobalParameters& globals, PlantSink& sink) {
  for (ValveState& v : valves) {
    if (!Running(v) || v.open == 0) continue;
    const BlockRecord& b = *v.current();
    ++v.seconds_since_opening;
    // For duration 60 the limit is 59: seconds_open goes from 0 to 59 over the following cycles
    // and the valve closes on the 61st, so it is open for 60 cycles.
    int64_t limit;
    if (v.kind == kVentilation && v.fast_drainage) {
      limit = std::min<int64_t>(1799, std::max<int64_t>(1, int64_t{b.fast_drainage_duration} - 1));
    } else if (v.kind == kImmersion && v.post_laf) {
      // Post-LAF duration 20 gives limit 19; the limit is kept within 4..1799.
      limit = std::min<int64_t>(1799, std::max<int64_t>(4, globals.post_laf_duration - 1));
    } else {
      limit = EffectiveDuration(v, b) - 1;
    }
    if (v.seconds_open < limit) {
      ++v.seconds_open;
      continue;
    }
    if (v.kind == kVentilation && v.fast_drainage) {
      SetFastDrainage(valves, v.id, 0);
      v.cause = ValveCause::kFastDrainEnd;
    } else if (v.kind == kImmersion && v.post_laf) {
      v.post_laf = 0;
      v.cause = ValveCause::kPostLafEnd;
    } else {
      v.cause = ValveCause::kDurationEnd;
    }
    v.open = 0;
    v.seconds_open = 0;
    sink.ValveRow(v);
  }
}

// Runs after CloseValves, so a slot freed in this cycle can be taken by the head of the queue in
// the same cycle.
void OpenValves(std::vector<ValveState>& valves, const GlobalParameters& globals, PlantSink& sink) {
  const int64_t limit = globals.max_simultaneous_valves;
  for (ValveState& v : valves) {
    if (!Running(v) || v.open != 0) continue;
    const BlockRecord& b = *v.current();
    v.seconds_open = 0;
    ValveState* other = Other(valves, v);

    if (v.kind == kVentilation && v.fast_drainage) {
      // Due at the immersion's duration plus the start offset, counted from
      // the immersion's opening. The first second at or past it opens the
      // valve: a page edit or a stepwise variation may move the due second
      // behind the count, and waiting for equality would leave the point in
      // fast drainage for the rest of the block. Closing ends the fast
      // drainage, so it opens once; never in the immersion's own opening
      // second.
      if (other != nullptr && other->current() != nullptr) {
        // Immersion duration 60 plus start 5 gives a due second of 65; the duration is clamped to
        // 2..1800 and the result is at least 1.
        const int64_t due = std::max<int64_t>(
            1, std::clamp<int64_t>(EffectiveDuration(*other, *other->current()), 2, 1800) +
                   b.fast_drainage_start);
        if (other->seconds_since_opening >= due) {
          v.open = 1;
          v.cause = ValveCause::kFastDrain;
          sink.ValveRow(v);
        }
      }
      ++v.seconds_since_opening;
      continue;
    }
    // Opens on exactly one second (post_laf_start 300 gives second 301) and does not check the
    // slot limit.
    if (v.kind == kImmersion && b.post_laf_active == 1 &&
        int64_t{v.seconds_in_block} == globals.post_laf_start + 1) {
      v.open = 1;
      v.post_laf = 1;
      v.cause = ValveCause::kPostLaf;
      v.seconds_since_opening = 0;
      sink.ValveRow(v);
      continue;
    }
    if (v.post_laf || (v.kind == kImmersion && v.fast_drainage)) {
      ++v.seconds_since_opening;
      continue;
    }
    const int64_t interval = EffectiveInterval(v, b);
    if (v.seconds_since_opening < interval) {
      ++v.seconds_since_opening;
      continue;
    }

    bool reached = OccupiedSlots(valves, limit) >= limit;
    // The two valves of one control point open apart.
    if (!reached && other != nullptr && other->current() != nullptr &&
        EffectiveFrequency(*other, *other->current()) > 0) {
      const int64_t other_interval = EffectiveInterval(*other, *other->current());
      // Intervals 600 and 900 give gcd 300 and half 150, so this valve waits until its partner
      // opened at least 150 s ago.
      const int64_t half_gcd = std::gcd(interval, other_interval) / 2;
      int64_t since = other->seconds_since_opening;
      if (v.kind == kVentilation && b.fast_drainage_active == 1) ++since;
      if (since < half_gcd) reached = true;
    }

    if (!reached) {
      // Only an unqueued valve or the head of the queue may take a free slot; the others keep
      // first-come order.
      if (v.queue_position > 1) continue;
      v.cause = v.queue_position == 1 ? ValveCause::kQueueRelease : ValveCause::kSchedule;
      LeaveQueue(valves, v);
      v.open = 1;
      v.seconds_since_opening = 0;
      if (b.fast_drainage_active == 1) SetFastDrainage(valves, v.id, 1);
      sink.ValveRow(v);
    } else if (v.queue_position == 0) {
      int32_t last = 0;
      // A valve that is due but blocked goes to the end of the queue.
      for (const ValveState& o : valves) last = std::max(last, o.queue_position);
      v.queue_position = last + 1;
    }
  }
}

void TimeOutManual(std::vector<ValveState>& valves, PlantSink& sink) {
  for (ValveState& v : valves) {
    if (v.manual == 0) {
      v.manual_seconds = 0;
      continue;
    }
    const int limit = v.kind == kImmersion ? kManualLimitImmersion : kManualLimitVentilation;
    // The time-out comes on the cycle that finds the count at its limit: the 121st manual cycle
    // for an immersion, the 61st for a ventilation.
    if (v.manual_seconds < limit) {
      ++v.manual_seconds;
      continue;
    }
    v.manual = 0;
    v.manual_seconds = 0;
    sink.ManualTimedOut(v);
  }
}

void Evaluate(std::vector<ValveState>& valves, const GlobalParameters& globals, PlantSink& sink) {
  ProgressBlocks(valves, sink);
  SortByPriority(valves);
  CloseValves(valves, globals, sink);
  OpenValves(valves, globals, sink);
  TimeOutManual(valves, sink);
}

// Takes the first open valve in list order, which follows SortByPriority, and stops there.
double ChooseSetpoint(const std::vector<ValveState>& valves, const GlobalParameters& globals,
                      double last, SetpointCause* cause) {
  SetpointCause c = SetpointCause::kHold;
  double value = last;
  for (const ValveState& v : valves) {
    const BlockRecord* b = v.current();
    if (!v.open || b == nullptr) continue;
    if (v.post_laf) {
      c = SetpointCause::kPostLaf;
      value = globals.post_laf_pressure;
    } else if (v.kind == kVentilation && v.fast_drainage) {
      c = SetpointCause::kFastDrain;
      value = b->fast_drainage_pressure;
    } else {
      c = SetpointCause::kBlock;
      value = b->pressure;
    }
    break;
  }
  if (cause != nullptr) *cause = c;
  return value;
}

}  // namespace kelva::plant
