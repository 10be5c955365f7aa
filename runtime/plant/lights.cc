/*
 * Evaluates light points against a per-output state vector that the caller keeps between calls,
 * the only memory across cycles. Each light point finds its output entry by module and channel and
 * is switched by its first applying window, with switch-ons staggered. Afterwards, entries that
 * are on but claimed by no light point go off. Every change is returned for logging.
 */
#include "runtime/plant/lights.h"

namespace kelva::plant {

int ApplyingWindow(const LightPoint& lp, int minute) {
  for (int w = 0; w < 3; ++w) {
    const LightWindow& win = lp.windows[w];
    const int on = win.on_hour * 60 + win.on_minute;
    const int off = win.off_hour * 60 + win.off_minute;
    // The start is inclusive and the end exclusive, with no wrap: 22:00 to 06:00 gives on 1320 and
    // off 360, so no minute qualifies.
    if (win.active == 1 && on <= minute && minute < off) return w + 1;
  }
  return 0;
}

std::vector<LightChange> EvaluateLights(const std::vector<LightPoint>& lights,
                                        const std::vector<bus::AddressEntry>& outputs,
                                        int64_t wall_s, int minute, std::vector<LightOutput>& states) {
  std::vector<LightChange> changes;
  states.resize(outputs.size());
  std::vector<bool> used(outputs.size(), false);
  const int64_t n = static_cast<int64_t>(outputs.size());
  for (const LightPoint& lp : lights) {
    size_t j = 0;
    while (j < outputs.size() && (outputs[j].module != lp.output_module ||
                                  outputs[j].channel != lp.output_channel)) {
      ++j;
    }
    if (j == outputs.size()) continue;
    used[j] = true;
    const int window = lp.active == 1 ? ApplyingWindow(lp, minute) : 0;
    LightOutput& out = states[j];
    const bool was_on = out.state != 0;
    bool on = false;
    // A switch-on happens only in the second where wall_s % n equals the index. With 4 outputs,
    // index 1 may come on at 101, 105 and so on. An output already on stays on, and n is nonzero
    // because a match was found.
    if (window != 0) on = was_on || wall_s % n == static_cast<int64_t>(j);
    if (on != was_on) {
      const LightCause cause = on                ? LightCause::kWindow
                               : lp.active == 1 ? LightCause::kWindowEnd
                                                : LightCause::kInactive;
      changes.push_back({lp.id, lp.name, j, on, on ? window : 0, cause});
    }
    out.state = on ? 1 : 0;
    if (on && !was_on) {
      out.light_id = lp.id;
      out.name = lp.name;
    }
  }
  for (size_t j = 0; j < states.size(); ++j) {
    LightOutput& out = states[j];
    // An unused entry that is on goes off: kMoved when its remembered id is still among the light
    // points, otherwise kDeleted.
    if (used[j] || out.state == 0) continue;
    bool exists = false;
    for (const LightPoint& lp : lights) exists = exists || lp.id == out.light_id;
    changes.push_back({out.light_id, out.name, j, false, 0,
                       exists ? LightCause::kMoved : LightCause::kDeleted});
    // Clearing the remembered id and name makes this switch-off reported only once.
    out = LightOutput{};
  }
  return changes;
}

}  // namespace kelva::plant
