/*
 * ChangeReporter turns differences between valve snapshots into event log entries and output
 * commands, and each cycle AfterRead must run before AfterEvaluation. AfterRead replaces read_
 * with the state as read and clears the commands. Once a read has succeeded, it compares read_
 * with previous_ to report configuration and manual-mode changes. AfterEvaluation snapshots the
 * evaluated state, reports state transitions against read_, and keeps the result as previous_ for
 * the next read. ReportLightChanges logs light output changes on its own.
 */
#include "runtime/cycle/change_reports.h"

#include <iterator>
#include <string>

#include "runtime/core/json_writer.h"
#include "runtime/plant/evaluate.h"
#include "runtime/strings/strings.h"

namespace kelva::cycle {

using strings::Text;
namespace {

using plant::PointSnapshot;
using plant::ValveCause;

// Searches on both id and kind, because one point can have a snapshot for each valve kind; returns
// the first match or nullptr.
const PointSnapshot* Find(const std::vector<PointSnapshot>& list, int32_t id, int32_t kind) {
  for (const PointSnapshot& s : list) {
    if (s.id == id && s.kind == kind) return &s;
  }
  return nullptr;
}

// Indexed by ValveCause.
// No reason: kTextCount.
constexpr strings::Id kCauseText[] = {
    strings::kTextCount,        strings::kReasonSchedule,     strings::kReasonQueueRelease,
    strings::kReasonPostLaf,    strings::kReasonFastDrain,    strings::kReasonDurationEnd,
    strings::kReasonPostLafEnd, strings::kReasonFastDrainEnd, strings::kReasonBlockEnd,
    strings::kReasonCpFinished, strings::kReasonDeactivated};
// Fails the build unless the table has exactly one entry per ValveCause value up to kDeactivated,
// the value CauseText indexes with.
static_assert(std::size(kCauseText) == static_cast<size_t>(ValveCause::kDeactivated) + 1);

const char* CauseText(ValveCause c) {
  const strings::Id id = kCauseText[static_cast<size_t>(c)];
  // The kTextCount slot marks a cause with no reason text, which becomes an empty string.
  return id == strings::kTextCount ? "" : Text(id);
}

std::string ValveDetails(const PointSnapshot& s) {
  return core::JsonObject().Str(Text(strings::kKeyValve), ValveName(s.kind)).Finish();
}

}  // namespace

// A block of 0 or less is logged as -1.
void ChangeReporter::Point(const PointSnapshot& s, int severity, const char* category, const char* code,
                           const char* reason, int32_t block, std::string details) {
  log_.Record({.severity = severity,
               .category = category,
               .code = code,
               .subject_type = Text(strings::kSubjectCp),
               .subject_id = s.id,
               .subject_name = s.name,
               .block = block > 0 ? block : -1,
               .reason = reason,
               .details = std::move(details)});
}

// Like Point, but also logs the output address; empty details are replaced by a {"valve": name}
// object.
void ChangeReporter::Valve(const PointSnapshot& s, int severity, const char* category, const char* code,
                           const char* reason, int32_t block, std::string details) {
  const std::string output = OutputText(s.output_module, s.output_channel);
  log_.Record({.severity = severity,
               .category = category,
               .code = code,
               .subject_type = Text(strings::kSubjectCp),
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
  // Commands beyond kMaxCommands in one cycle are dropped without notice.
  if (commands_.size() < kMaxCommands) commands_.push_back(std::move(c));
}

void ChangeReporter::AfterRead(const std::vector<plant::ValveState>& valves, bool read_ok) {
  commands_.clear();
  read_ = plant::Snapshots(valves);
  // The first successful read is reported as a restore rather than compared. previous_ is still
  // empty then, so every point would otherwise appear as added.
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
    // Writes one entry per immersion point with its ventilation partner's open state and queue
    // position, or 0 when the point has no ventilation snapshot.
    if (s.kind != plant::kImmersion) continue;
    const PointSnapshot* vent = Find(now, s.id, plant::kVentilation);
    Point(s, log::kInfo, Text(strings::kCategoryConfig), Text(strings::kCodeCpStateRestored),
          Text(strings::kReasonRetain), s.block,
          core::JsonObject()
              .Int(Text(strings::kKeyImmersion), s.open)
              .Int(Text(strings::kKeyVentilation), vent != nullptr ? vent->open : 0)
              .Int(Text(strings::kKeyQueue), s.queue_position)
              .Int(Text(strings::kKeyQueueVentilation), vent != nullptr ? vent->queue_position : 0)
              .Finish());
  }
}

void ChangeReporter::ConfigChanges(const std::vector<PointSnapshot>& now) {
  for (const PointSnapshot& p : previous_) {
    if (Find(now, p.id, p.kind) != nullptr) continue;
    if (p.kind == plant::kImmersion) {
      Point(p, log::kNotice, Text(strings::kCategoryConfig), Text(strings::kCodeCpDeleted),
            Text(strings::kReasonDeleted), p.block);
    }
    // An open valve whose point vanished is warned about for every kind, while the deletion itself
    // is logged once, for the immersion snapshot.
    if (p.open)
      Valve(p, log::kWarning, Text(strings::kCategoryOutput), Text(strings::kCodeValveOrphaned),
            Text(strings::kReasonDeleted), p.block);
  }
  for (const PointSnapshot& s : now) {
    const PointSnapshot* p = Find(previous_, s.id, s.kind);
    const bool immersion = s.kind == plant::kImmersion;
    if (p == nullptr) {
      if (immersion)
        Point(s, log::kNotice, Text(strings::kCategoryConfig), Text(strings::kCodeCpAdded),
              Text(strings::kReasonConfig), s.block);
    } else {
      // Activation flips and hash changes are compared only for points present in both lists; a
      // new point logs only its addition, and only for the immersion kind.
      if (immersion && p->active != s.active) {
        Point(s, log::kNotice, Text(strings::kCategoryConfig),
              s.active ? Text(strings::kCodeCpActivated) : Text(strings::kCodeCpDeactivated),
              Text(strings::kReasonConfig), s.block);
      }
      if (p->config_hash != s.config_hash) {
        Valve(s, log::kNotice, Text(strings::kCategoryConfig), Text(strings::kCodeCpConfigChanged),
              Text(strings::kReasonConfig), s.block);
      }
    }
    // A new point counts as not manual before, so one added already in manual mode logs manual-on
    // and gets a command.
    const int32_t was_manual = p != nullptr ? p->manual : 0;
    if (was_manual != s.manual) {
      Valve(s, log::kNotice, Text(strings::kCategoryManual),
            s.manual ? Text(strings::kCodeManualOn) : Text(strings::kCodeManualOff),
            Text(strings::kReasonUser), s.block);
      // The command state is the new manual value.
      Command(s, s.manual, s.block);
    }
  }
}

void ChangeReporter::AfterEvaluation(const std::vector<plant::ValveState>& valves, int64_t max_valves) {
  std::vector<PointSnapshot> now = plant::Snapshots(valves, read_);
  StateChanges(now, valves, max_valves);
  // previous_ now holds the evaluated state, which the next AfterRead compares against.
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
    // block_end gives the reason the old block ended. It is last-block-done if the point was
    // active at read and is inactive now, and deactivated if it was already inactive. It is
    // period-done when the old block, numbered 1 to 5, has a run condition other than 1; otherwise
    // it stays empty.
    if (s.active == 0) {
      block_end = p->active ? Text(strings::kReasonLastBlockDone) : Text(strings::kReasonDeactivated);
    } else if (p->block >= 1 && p->block <= 5 && valves[i].blocks[p->block - 1].run_condition_id != 1) {
      block_end = Text(strings::kReasonPeriodDone);
    }
    // A point that opens straight out of the queue is not logged as leaving it here; the second
    // loop logs that as a release just before the open.
    if (p->queue_position > 0 && s.queue_position == 0 && !(s.open && !p->open)) {
      const char* why =
          s.active == 0 ? (p->active ? Text(strings::kReasonCpFinished) : Text(strings::kReasonDeactivated))
          : s.block != p->block ? Text(strings::kReasonBlockEnd)
                                : "";
      Valve(s, log::kInfo, Text(strings::kCategoryQueue), Text(strings::kCodeQueueLeft), why, p->block);
    }
    // The close entry and command carry the block as read, p->block.
    if (p->open && !s.open) {
      Valve(s, log::kInfo, Text(strings::kCategoryValve), Text(strings::kCodeValveCloseCmd),
            CauseText(s.cause), p->block);
      Command(s, 0, p->block);
    }
    // Post-LAF, fast drainage and block transitions are tracked on the immersion snapshot only.
    if (s.kind != plant::kImmersion) continue;
    if (p->post_laf && !s.post_laf)
      Point(s, log::kInfo, Text(strings::kCategoryPostlaf), Text(strings::kCodePostlafEnd), "", p->block);
    if (p->fast_drainage && !s.fast_drainage) {
      Point(s, log::kInfo, Text(strings::kCategoryFastdrain), Text(strings::kCodeFastdrainEnd), "", p->block);
    }
    if (p->block >= 1 && p->block != s.block) {
      Point(s, log::kInfo, Text(strings::kCategoryBlock), Text(strings::kCodeBlockEnd), block_end, p->block);
    }
    // Finishing is logged against block 5 whatever block the point was in.
    if (p->active && !s.active) {
      Point(s, log::kNotice, Text(strings::kCategoryBlock), Text(strings::kCodeCpFinished),
            Text(strings::kReasonLastBlockDone), 5);
    }
    if (s.block >= 1 && p->block != s.block) {
      Point(s, log::kInfo, Text(strings::kCategoryBlock), Text(strings::kCodeBlockStart), "", s.block);
    }
  }
  for (const PointSnapshot& s : now) {
    const PointSnapshot* p = Find(read_, s.id, s.kind);
    if (p == nullptr) continue;
    // The wait entry records the queue position, the slots occupied now and the valve limit.
    if (p->queue_position == 0 && s.queue_position > 0) {
      Valve(s, log::kInfo, Text(strings::kCategoryQueue), Text(strings::kCodeQueueWait),
            Text(strings::kReasonValvesBusy), s.block,
            core::JsonObject()
                .Str(Text(strings::kKeyValve), ValveName(s.kind))
                .Int(Text(strings::kKeyPosition), s.queue_position)
                .Int(Text(strings::kKeyOpen), plant::OccupiedSlots(valves, max_valves))
                .Int(Text(strings::kKeyLimit), max_valves)
                .Finish());
    }
    if (!p->open && s.open) {
      if (p->queue_position > 0 && s.queue_position == 0) {
        Valve(s, log::kInfo, Text(strings::kCategoryQueue), Text(strings::kCodeQueueRelease),
              Text(strings::kReasonSlotFree), s.block);
      }
      Valve(s, log::kInfo, Text(strings::kCategoryValve), Text(strings::kCodeValveOpenCmd),
            CauseText(s.cause), s.block);
      Command(s, 1, s.block);
    }
    if (s.kind != plant::kImmersion) continue;
    if (!p->post_laf && s.post_laf) {
      Point(s, log::kInfo, Text(strings::kCategoryPostlaf), Text(strings::kCodePostlafStart),
            Text(strings::kReasonPostLaf), s.block);
    }
    if (!p->fast_drainage && s.fast_drainage) {
      Point(s, log::kInfo, Text(strings::kCategoryFastdrain), Text(strings::kCodeFastdrainStart),
            Text(strings::kReasonFastDrain), s.block);
    }
  }
}

void ReportLightChanges(log::EventLog& log, const std::vector<bus::AddressEntry>& outputs,
                        const std::vector<plant::LightChange>& changes) {
  for (const plant::LightChange& c : changes) {
    // A change whose output index is past the end of outputs is skipped with no log entry.
    if (c.output_index >= outputs.size()) continue;
    std::string reason;
    // A cause outside the five listed leaves the reason empty.
    switch (c.cause) {
      case plant::LightCause::kWindow:
        // For window 3, the reason is the window prefix text followed by "3".
        reason = Text(strings::kReasonWindowPrefix) + std::to_string(c.window);
        break;
      case plant::LightCause::kWindowEnd:
        reason = Text(strings::kReasonWindowEnd);
        break;
      case plant::LightCause::kInactive:
        reason = Text(strings::kReasonInactive);
        break;
      case plant::LightCause::kDeleted:
        reason = Text(strings::kReasonDeleted);
        break;
      case plant::LightCause::kMoved:
        reason = Text(strings::kReasonConfig);
        break;
    }
    const bus::AddressEntry& out = outputs[c.output_index];
    const std::string output = OutputText(out.module, out.channel);
    log.Record({.severity = log::kInfo,
                .category = Text(strings::kCategoryLight),
                .code = c.on ? Text(strings::kCodeLightOn) : Text(strings::kCodeLightOff),
                .subject_type = Text(strings::kSubjectLp),
                .subject_id = c.light_id,
                .subject_name = c.name,
                .output = output,
                .reason = reason});
  }
}

}  // namespace kelva::cycle
