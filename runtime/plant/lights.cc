#include "runtime/plant/lights.h"

namespace kelva::plant {

int ApplyingWindow(const LightPoint& lp, int minute) {
  for (int w = 0; w < 3; ++w) {
    const LightWindow& win = lp.windows[w];
    const int on = win.on_hour * 60 + win.on_minute;
    const int off = win.off_hour * 60 + win.off_minute;
    if (win.active == 1 && on <= minute && minute < off) return w + 1;
  }
  return 0;
}

std::vector<LightChange> EvaluateLights(const std::vector<LightPoint>& lights,
                                        const std::vector<bus::AddressEntry>& outputs,
                                        int64_t wall_s, int minute, std::vector<int32_t>& states) {
  std::vector<LightChange> changes;
  states.resize(outputs.size(), 0);
  const int64_t n = static_cast<int64_t>(outputs.size());
  for (const LightPoint& lp : lights) {
    size_t j = 0;
    while (j < outputs.size() && (outputs[j].module != lp.output_module ||
                                  outputs[j].channel != lp.output_channel)) {
      ++j;
    }
    if (j == outputs.size()) continue;
    const int window = lp.active == 1 ? ApplyingWindow(lp, minute) : 0;
    const bool was_on = states[j] != 0;
    bool on = false;
    if (window != 0) on = was_on || wall_s % n == static_cast<int64_t>(j);
    if (on != was_on) changes.push_back({lp.id, j, on, on ? window : 0});
    states[j] = on ? 1 : 0;
  }
  return changes;
}

}  // namespace kelva::plant
