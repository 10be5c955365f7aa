/*
 * Turns one cycle's output write into log events. OutputOwners matches each digital output entry
 * by module and channel to the valve, else the light point, that drives it. OutputReporter::Report
 * uses those owners to log the outputs whose state changed and to explain, for each valve command,
 * whether its output followed it. Report keeps the states of the last successful write in `last_`
 * and `written_` across calls, so it must be called once per cycle in order. SetpointReporter
 * separately logs a pressure setpoint only when it has moved far enough from the last one
 * recorded.
 */
#include "runtime/cycle/output_outcomes.h"

#include <cmath>

#include "runtime/core/json_writer.h"
#include "runtime/strings/strings.h"

namespace kelva::cycle {

using strings::Text;
namespace {

// Indexed by plant::SetpointCause.
constexpr strings::Id kSetpointCauseText[] = {strings::kReasonHold, strings::kReasonPostLaf,
                                              strings::kReasonFastDrain, strings::kReasonBlock};

// The array has exactly four entries, so the cause's underlying value must be 0 to 3.
const char* SetpointCauseText(plant::SetpointCause c) {
  return Text(kSetpointCauseText[static_cast<size_t>(c)]);
}

}  // namespace

std::vector<OutputOwner> OutputOwners(const std::vector<bus::AddressEntry>& outputs,
                                      const std::vector<plant::ValveState>& valves,
                                      const std::vector<plant::LightPoint>& lights) {
  // Entries that match no valve or light keep the defaults: text "none", not a valve, id 0.
  std::vector<OutputOwner> owners(outputs.size());
  for (size_t j = 0; j < outputs.size(); ++j) {
    const bus::AddressEntry& e = outputs[j];
    OutputOwner& o = owners[j];
    bool found = false;
    for (const plant::ValveState& v : valves) {
      // Valves are scanned in the caller's order and the break keeps the first match, so a later
      // valve on the same channel never becomes the owner.
      if (v.output_module != e.module || v.output_channel != e.channel) continue;
      // The test shows the resulting text: name "Rack E" with kind ventilation gives "Rack E
      // ventilation".
      o = {.text = v.name + Text(strings::kOwnerSeparator) + ValveName(v.kind),
           .is_valve = true,
           .id = v.id,
           .kind = v.kind,
           .manual = v.manual};
      found = true;
      break;
    }
    // Light points are consulted only when no valve sits on the output. A light owner keeps
    // is_valve false and id and kind at 0.
    if (found) continue;
    // EvaluateLights lets the last light point on an output decide its state.
    for (const plant::LightPoint& lp : lights) {
      if (lp.output_module == e.module && lp.output_channel == e.channel) o = {.text = lp.name};
    }
  }
  return owners;
}

void OutputReporter::Report(const std::vector<bus::AddressEntry>& outputs,
                            const std::vector<OutputOwner>& owners,
                            const std::vector<CommandRecord>& commands, const bus::WriteAttempts& attempts,
                            int64_t ms) {
  // This warning is logged whether or not the write finally succeeded. Its reason separates the
  // two cases, and its details carry the three attempt counters.
  if (attempts.total() > 3) {
    log_.Record({.severity = log::kWarning,
                 .category = Text(strings::kCategoryOutput),
                 .code = Text(strings::kCodeOutputWriteRetried),
                 .subject_type = Text(strings::kSubjectDo),
                 .reason = attempts.ok ? Text(strings::kReasonWritten) : Text(strings::kReasonKbusError),
                 .details = core::JsonObject()
                                .Int(Text(strings::kKeyStart), attempts.start)
                                .Int(Text(strings::kKeyWrite), attempts.bytes)
                                .Int(Text(strings::kKeyEnd), attempts.end)
                                .Finish()});
  }
  // Linear search that returns the index of the first entry on that module and channel, or -1 when
  // the bus has none.
  auto find = [&](int32_t module, int32_t channel) -> int {
    for (size_t j = 0; j < outputs.size(); ++j) {
      if (outputs[j].module == module && outputs[j].channel == channel) return static_cast<int>(j);
    }
    return -1;
  };
  // With j < 0 there is no output entry: the subject id is 0, the name is empty and no value is
  // attached. Otherwise the output's raw state is recorded as the event value.
  auto record = [&](int severity, const char* code, int j, const std::string& output, int32_t block,
                    const char* reason, std::string details) {
    const log::Event e{.severity = severity,
                       .category = Text(strings::kCategoryOutput),
                       .code = code,
                       .subject_type = Text(strings::kSubjectDo),
                       .subject_id = j >= 0 ? outputs[j].id : 0,
                       .subject_name = j >= 0 ? std::string_view(outputs[j].name) : "",
                       .block = block,
                       .output = output,
                       .reason = reason,
                       .details = std::move(details)};
    if (j >= 0) {
      log_.RecordWithValue(e, outputs[j].state);
    } else {
      log_.Record(e);
    }
  };
  // An error for a command whose module and channel match no output entry. Without an entry to
  // name, its details name the valve kind and the control point instead.
  auto not_found = [&](const CommandRecord& c) {
    record(log::kError, Text(strings::kCodeOutputNotApplied), -1,
           OutputText(c.output_module, c.output_channel), c.block, Text(strings::kReasonNoOutput),
           core::JsonObject()
               .Str(Text(strings::kKeyValve), ValveName(c.kind))
               .Str(Text(strings::kKeyCp), c.name)
               .Finish());
  };

  // The early return leaves `last_` and `written_` untouched. The next successful write therefore
  // compares against the last states actually on the bus and reports the change then.
  if (!attempts.ok) {
    for (const CommandRecord& c : commands) {
      const int j = find(c.output_module, c.output_channel);
      if (j < 0) {
        not_found(c);
        continue;
      }
      record(log::kWarning, Text(strings::kCodeOutputNotApplied), j,
             OutputText(c.output_module, c.output_channel), c.block, Text(strings::kReasonKbusError),
             core::JsonObject().Str(Text(strings::kKeyOwner), owners[j].text).Finish());
    }
    return;
  }

  // This is read before `written_` is set below. Only the first successful write of the run uses
  // the START reasons.
  const bool first = !written_;
  // The resize keeps stored states and starts new entries at 0. On the first write, only outputs
  // that are on differ from `last_` and get reported.
  last_.resize(outputs.size(), 0);
  std::vector<bool> changed(outputs.size(), false);
  for (size_t j = 0; j < outputs.size(); ++j) {
    const int32_t state = outputs[j].state != 0 ? 1 : 0;
    if (state == last_[j]) continue;  // at the first write, "before" is off
    changed[j] = true;
    // An output switching on with no known owner is raised to a warning. An output switching off,
    // or one with an owner, stays info.
    const int severity = state == 1 && !owners[j].known() ? log::kWarning : log::kInfo;
    record(severity, Text(strings::kCodeOutputApplied), static_cast<int>(j),
           OutputText(outputs[j].module, outputs[j].channel), -1,
           first ? Text(strings::kReasonStart) : Text(strings::kReasonWritten),
           core::JsonObject()
               .Str(Text(strings::kKeyOwner), owners[j].text)
               .Int(Text(strings::kKeyMs), ms)
               .Finish());
  }

  for (const CommandRecord& c : commands) {
    const int j = find(c.output_module, c.output_channel);
    if (j < 0) {
      not_found(c);
      continue;
    }
    const int32_t state = outputs[j].state != 0 ? 1 : 0;
    const OutputOwner& owner = owners[j];
    const std::string output = OutputText(c.output_module, c.output_channel);
    // The output has the state the command asked for. If the output changed this cycle, its change
    // event already covers the command. Otherwise the command gets ALREADY, or START on the first
    // write, flagged unchanged.
    if (state == c.state) {
      if (changed[j]) continue;  // the OUTPUT_APPLIED above is its outcome
      record(log::kInfo, Text(strings::kCodeOutputApplied), j, output, c.block,
             first ? Text(strings::kReasonStart) : Text(strings::kReasonAlready),
             core::JsonObject()
                 .Str(Text(strings::kKeyOwner), owner.text)
                 .Int(Text(strings::kKeyMs), ms)
                 .Bool(Text(strings::kKeyUnchanged), true)
                 .Finish());
      continue;
    }
    const char* reason;
    // The order of these tests matters. A close command on an output held by a manual valve is
    // MANUAL_OVERRIDE, even if that valve is another control point's. Next, any owner that is not
    // this exact valve (light, nobody, another id or kind) gives SHARED_OUTPUT. For example, a
    // command for id 2 kind 1 on an output owned by id 3 gets SHARED_OUTPUT.
    if (c.state == 0 && owner.is_valve && owner.manual) {
      reason = Text(strings::kReasonManualOverride);
    } else if (!owner.is_valve || owner.id != c.id || owner.kind != c.kind) {
      reason = Text(strings::kReasonSharedOutput);
    } else {
      // The commanding valve itself holds the output: a manual command was
      // switched off while its schedule keeps the valve open.
      reason = Text(strings::kReasonSchedule);
    }
    record(
        log::kWarning, Text(strings::kCodeOutputNotApplied), j, output, c.block, reason,
        core::JsonObject().Str(Text(strings::kKeyOwner), owner.text).Int(Text(strings::kKeyMs), ms).Finish());
  }

  // These states are stored only after both passes have compared against the previous write. They
  // are normalised to 0 or 1 so that any nonzero raw state counts as on.
  for (size_t j = 0; j < outputs.size(); ++j) last_[j] = outputs[j].state != 0 ? 1 : 0;
  written_ = true;
}

void SetpointReporter::Report(int32_t controller_id, double setpoint, plant::SetpointCause cause) {
  // Controller ids below 2 are dropped before `last_` is touched, so they never affect the
  // threshold.
  if (controller_id < 2) return;
  // The comparison is against the last recorded setpoint, not the last one passed in. From 0.0, a
  // report of 0.004 is skipped and `last_` stays 0.0, so small steps add up until one exceeds the
  // threshold.
  if (last_ && std::fabs(setpoint - *last_) <= kThresholdBar) return;
  log_.RecordWithValue({.severity = log::kInfo,
                        .category = Text(strings::kCategoryPressure),
                        .code = Text(strings::kCodePressureSetpoint),
                        .subject_type = Text(strings::kSubjectPc),
                        .subject_id = controller_id,
                        .reason = SetpointCauseText(cause)},
                       setpoint);
  last_ = setpoint;
}

}  // namespace kelva::cycle
