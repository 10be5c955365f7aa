#include "runtime/cycle/change_reports.h"

#include <iterator>
#include <string>

#include "runtime/core/json_writer.h"
#include "runtime/plant/evaluate.h"

namespace kelva::cycle {
namespace {

using plant::PointSnapshot;
using plant::ValveCause;

const PointSnapshot* Find(const std::vector<PointSnapshot>& list, int32_t id, int32_t kind) {
  for (const PointSnapshot& s : list) {
    if (s.id == id && s.kind == kind) return &s;
  }
  return nullptr;
}

// Indexed by ValveCause.
constexpr const char* kCauseText[] = {"",           "SCHEDULE",     "QUEUE_RELEASE", "POST_LAF",
                                      "FAST_DRAIN", "DURATION_END", "POST_LAF_END",  "FAST_DRAIN_END",
                                      "BLOCK_END",  "CP_FINISHED",  "DEACTIVATED"};
static_assert(std::size(kCauseText) == static_cast<size_t>(ValveCause::kDeactivated) + 1);

const char* CauseText(ValveCause c) { return kCauseText[static_cast<size_t>(c)]; }

std::string ValveDetails(const PointSnapshot& s) {
  return core::JsonObject().Str("valve", ValveName(s.kind)).Finish();
}

}  // namespace

void ChangeReporter::Point(const PointSnapshot& s, int severity, const char* category, const char* code,
                           const char* reason, int32_t block, std::string details) {
  log_.Record({.severity = severity,
               .category = category,
               .code = code,
               .subject_type = "cp",
               .subject_id = s.id,
               .subject_name = s.name,
               .block = block > 0 ? block : -1,
               .reason = reason,
               .details = std::move(details)});
}

void ChangeReporter::Valve(const PointSnapshot& s, int severity, const char* category, const char* code,
                           const char* reason, int32_t block, std::string details) {
  const std::string output = OutputText(s.output_module, s.output_channel);
  log_.Record({.severity = severity,
               .category = category,
               .code = code,
               .subject_type = "cp",
               .subject_id = s.id,
               .subject_name = s.name,
               .block = block > 0 ? block : -1,
               .output = output,
               .reason = reason,
               .details = details.empty() ? ValveDetails(s) : std::move(details)});
}

void ChangeReporter::Command(const PointSnapshot& s, int32_t state, int32_t block) {
  AddCommand({.id = s.id,
              .kind = s.kind,
              .output_module = s.output_module,
              .output_channel = s.output_channel,
              .state = state,
              .block = block,
              .manual = s.manual,
              .name = s.name});
}

void ChangeReporter::AddCommand(CommandRecord c) {
  if (commands_.size() < kMaxCommands) commands_.push_back(std::move(c));
}

void ChangeReporter::AfterRead(const std::vector<plant::ValveState>& valves, bool read_ok) {
  commands_.clear();
  read_ = plant::Snapshots(valves);
  if (!restored_) {
    // Until a join has succeeded the list is empty: nothing to restore yet.
    if (!read_ok) return;
    restored_ = true;
    Restored(read_);
    return;
  }
  ConfigChanges(read_);
}

void ChangeReporter::Restored(const std::vector<PointSnapshot>& now) {
  for (const PointSnapshot& s : now) {
    if (s.kind != plant::kImmersion) continue;
    const PointSnapshot* vent = Find(now, s.id, plant::kVentilation);
    Point(s, log::kInfo, "config", "CP_STATE_RESTORED", "RETAIN", s.block,
          core::JsonObject()
              .Int("immersion", s.open)
              .Int("ventilation", vent != nullptr ? vent->open : 0)
              .Int("queue", s.queue_position)
              .Int("queue_ventilation", vent != nullptr ? vent->queue_position : 0)
              .Finish());
  }
}

void ChangeReporter::ConfigChanges(const std::vector<PointSnapshot>& now) {
  for (const PointSnapshot& p : previous_) {
    if (Find(now, p.id, p.kind) != nullptr) continue;
    if (p.kind == plant::kImmersion) {
      Point(p, log::kNotice, "config", "CP_DELETED", "DELETED", p.block);
    }
    if (p.open) Valve(p, log::kWarning, "output", "VALVE_ORPHANED", "DELETED", p.block);
  }
  for (const PointSnapshot& s : now) {
    const PointSnapshot* p = Find(previous_, s.id, s.kind);
    const bool immersion = s.kind == plant::kImmersion;
    if (p == nullptr) {
      if (immersion) Point(s, log::kNotice, "config", "CP_ADDED", "CONFIG", s.block);
    } else {
      if (immersion && p->active != s.active) {
        Point(s, log::kNotice, "config", s.active ? "CP_ACTIVATED" : "CP_DEACTIVATED", "CONFIG", s.block);
      }
      if (p->config_hash != s.config_hash) {
        Valve(s, log::kNotice, "config", "CP_CONFIG_CHANGED", "CONFIG", s.block);
      }
    }
    const int32_t was_manual = p != nullptr ? p->manual : 0;
    if (was_manual != s.manual) {
      Valve(s, log::kNotice, "manual", s.manual ? "MANUAL_ON" : "MANUAL_OFF", "USER", s.block);
      Command(s, s.manual, s.block);
    }
  }
}

void ChangeReporter::AfterEvaluation(const std::vector<plant::ValveState>& valves, int64_t max_valves) {
  std::vector<PointSnapshot> now = plant::Snapshots(valves);
  StateChanges(now, valves, max_valves);
  previous_ = std::move(now);
}

void ChangeReporter::StateChanges(const std::vector<PointSnapshot>& now,
                                  const std::vector<plant::ValveState>& valves, int64_t max_valves) {
  // Endings first, then beginnings, so the log reads in the order things
  // happened within the second.
  for (size_t i = 0; i < now.size(); ++i) {
    const PointSnapshot& s = now[i];
    const PointSnapshot* p = Find(read_, s.id, s.kind);
    if (p == nullptr) continue;
    const char* block_end = "";
    if (s.active == 0) {
      block_end = p->active ? "LAST_BLOCK_DONE" : "DEACTIVATED";
    } else if (p->block >= 1 && p->block <= 5 && valves[i].blocks[p->block - 1].run_condition_id != 1) {
      block_end = "PERIOD_DONE";
    }
    if (p->queue_position > 0 && s.queue_position == 0 && !(s.open && !p->open)) {
      const char* why = s.active == 0         ? (p->active ? "CP_FINISHED" : "DEACTIVATED")
                        : s.block != p->block ? "BLOCK_END"
                                              : "";
      Valve(s, log::kInfo, "queue", "QUEUE_LEFT", why, p->block);
    }
    if (p->open && !s.open) {
      Valve(s, log::kInfo, "valve", "VALVE_CLOSE_CMD", CauseText(s.cause), p->block);
      Command(s, 0, p->block);
    }
    if (s.kind != plant::kImmersion) continue;
    if (p->post_laf && !s.post_laf) Point(s, log::kInfo, "postlaf", "POSTLAF_END", "", p->block);
    if (p->fast_drainage && !s.fast_drainage) {
      Point(s, log::kInfo, "fastdrain", "FASTDRAIN_END", "", p->block);
    }
    if (p->block >= 1 && p->block != s.block) {
      Point(s, log::kInfo, "block", "BLOCK_END", block_end, p->block);
    }
    if (p->active && !s.active) {
      Point(s, log::kNotice, "block", "CP_FINISHED", "LAST_BLOCK_DONE", 5);
    }
    if (s.block >= 1 && p->block != s.block) {
      Point(s, log::kInfo, "block", "BLOCK_START", "", s.block);
    }
  }
  for (const PointSnapshot& s : now) {
    const PointSnapshot* p = Find(read_, s.id, s.kind);
    if (p == nullptr) continue;
    if (p->queue_position == 0 && s.queue_position > 0) {
      Valve(s, log::kInfo, "queue", "QUEUE_WAIT", "VALVES_BUSY", s.block,
            core::JsonObject()
                .Str("valve", ValveName(s.kind))
                .Int("position", s.queue_position)
                .Int("open", plant::OccupiedSlots(valves, max_valves))
                .Int("limit", max_valves)
                .Finish());
    }
    if (!p->open && s.open) {
      if (p->queue_position > 0 && s.queue_position == 0) {
        Valve(s, log::kInfo, "queue", "QUEUE_RELEASE", "SLOT_FREE", s.block);
      }
      Valve(s, log::kInfo, "valve", "VALVE_OPEN_CMD", CauseText(s.cause), s.block);
      Command(s, 1, s.block);
    }
    if (s.kind != plant::kImmersion) continue;
    if (!p->post_laf && s.post_laf) {
      Point(s, log::kInfo, "postlaf", "POSTLAF_START", "POST_LAF", s.block);
    }
    if (!p->fast_drainage && s.fast_drainage) {
      Point(s, log::kInfo, "fastdrain", "FASTDRAIN_START", "FAST_DRAIN", s.block);
    }
  }
}

void ReportLightChanges(log::EventLog& log, const std::vector<plant::LightPoint>& lights,
                        const std::vector<plant::LightChange>& changes) {
  for (const plant::LightChange& c : changes) {
    const plant::LightPoint* lp = nullptr;
    for (const plant::LightPoint& l : lights) {
      if (l.id == c.light_id) lp = &l;
    }
    if (lp == nullptr) continue;
    const std::string reason = c.on              ? "WINDOW_" + std::to_string(c.window)
                               : lp->active == 1 ? std::string("WINDOW_END")
                                                 : std::string("INACTIVE");
    const std::string output = OutputText(lp->output_module, lp->output_channel);
    log.Record({.severity = log::kInfo,
                .category = "light",
                .code = c.on ? "LIGHT_ON" : "LIGHT_OFF",
                .subject_type = "lp",
                .subject_id = lp->id,
                .subject_name = lp->name,
                .output = output,
                .reason = reason});
  }
}

}  // namespace kelva::cycle
