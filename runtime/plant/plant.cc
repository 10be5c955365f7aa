/*
 * Keeps the valve list between cycles. Read merges the rows into existing valves, drops vanished
 * ones, restores retained counters and applies pending writes. Evaluate runs the shared evaluation
 * over the list, and Save writes it back to retain memory. ApplyOutputs combines valves and light
 * states into digital outputs. Read must precede Evaluate, as Update does.
 */
#include "runtime/plant/plant.h"

#include "runtime/plant/pending_writes.h"
#include "runtime/plant/retain_slots.h"

namespace kelva::plant {

void Plant::Update(const std::vector<ControlPointConfig>* rows,
                   const std::vector<PendingWrite>& pending, const GlobalParameters& globals,
                   RetainView retain, PlantSink& sink) {
  Read(rows, pending, retain, sink);
  Evaluate(globals, sink);
}

void Plant::Evaluate(const GlobalParameters& globals, PlantSink& sink) {
  plant::Evaluate(valves_, globals, sink);
}

void Plant::Read(const std::vector<ControlPointConfig>* rows,
                 const std::vector<PendingWrite>& pending, RetainView retain, PlantSink& sink) {
  if (rows != nullptr) {
    // The marks are cleared here and set per kind below, and the valves left unmarked are removed
    // afterwards.
    for (ValveState& v : valves_) v.seen = false;
    for (const ControlPointConfig& row : *rows) {
      // Each row yields two valves keyed by (id, kind); a repeated row id updates the same pair.
      for (int32_t kind : {kImmersion, kVentilation}) {
        ValveState* v = nullptr;
        for (ValveState& o : valves_) {
          if (o.id == row.id && o.kind == kind) v = &o;
        }
        if (v == nullptr) {
          valves_.emplace_back();
          v = &valves_.back();
          v->id = row.id;
          v->kind = kind;
        }
        v->name = row.name.substr(0, 79);
        v->active = row.active;
        v->manual = row.manual[kind];
        v->output_module = row.output_module[kind];
        v->output_channel = row.output_channel[kind];
        for (int b = 0; b < 5; ++b) v->blocks[b] = row.blocks[kind][b];
        v->seen = true;
      }
    }
    std::vector<ValveState> kept;
    for (ValveState& v : valves_) {
      if (v.seen) {
        kept.push_back(std::move(v));
        continue;
      }
      if (v.open) {
        // Its output is no longer driven: the valve log shows it closed.
        v.open = v.post_laf = v.fast_drainage = 0;
        sink.ValveRow(v);
      }
      // Zeroing the slots keeps a later restart from restoring the state of a removed valve.
      if (retain.data != nullptr) ZeroSlots(v.id, v.kind, retain.data, retain.size);
    }
    valves_ = std::move(kept);
  }
  if (retain.data != nullptr) {
    // Restore runs on every call, so a cycle evaluated without a following Save is undone at the
    // next Read; with rows null the kept list is still restored.
    for (ValveState& v : valves_) RestoreSlot(v, retain.data, retain.size);
  }
  for (const PendingWrite& w : pending) {
    for (ValveState& v : valves_) {
      if (v.id != w.control_point_id) continue;
      // Kind 1 (Active) reaches both valves of the point, while kinds 2 and 3 reach only the
      // matching valve.
      if (w.kind == 1) v.active = w.value;
      if (w.kind == 2 && v.kind == kImmersion) v.manual = w.value;
      if (w.kind == 3 && v.kind == kVentilation) v.manual = w.value;
    }
  }
}

void Plant::Save(RetainView retain) const {
  if (retain.data != nullptr) SaveSlots(valves_, retain.data, retain.size);
}

void Plant::ApplyOutputs(std::vector<bus::AddressEntry>& outputs,
                         const std::vector<LightOutput>& lights) const {
  for (size_t j = 0; j < outputs.size(); ++j) {
    bus::AddressEntry& e = outputs[j];
    e.state = j < lights.size() ? lights[j].state : 0;
    // The first matching valve decides, so an entry mapped to a valve ignores its light state.
    for (const ValveState& v : valves_) {
      if (v.output_module == e.module && v.output_channel == e.channel) {
        e.state = (v.open || v.manual) ? 1 : 0;
        break;
      }
    }
  }
}

}  // namespace kelva::plant
