/*
 * Implements the terminal bus information library from the loaded kbus.conf and the optional
 * status file. Create succeeds only once a DAL Init has loaded kbus.conf, and the three queries
 * fail until then and again after Destroy.
 */
#include <cstring>
#include <fstream>

#include "runtime/platform/standin_state.h"

namespace kelva::platform {
namespace {

class StandinKbusInfo final : public KbusInfo {
 public:
  explicit StandinKbusInfo(Standin::State& s) : s_(s) {}

  int Create() override {
    std::lock_guard lock(s_.mu);
    if (s_.Fails("kbus_create") || !s_.config_loaded) return -1;
    created_ = true;
    return 0;
  }

  int GetStatus(KbusStatus* status) override {
    std::lock_guard lock(s_.mu);
    if (s_.Fails("kbus_status") || !created_) return -1;
    std::memset(status, 0, sizeof *status);
    // A status file lets a test or a simulated controller change the bus
    // state while the runtime runs.
    std::ifstream in(s_.File("status"));
    // Read on every call; missing numbers stay 0, and each value is cut to 16 bits, so 70000
    // becomes 4464.
    for (int i = 0; in && i < 9; ++i) {
      unsigned v = 0;
      if (!(in >> v)) break;
      status->fields[i] = static_cast<uint16_t>(v);
    }
    return 0;
  }

  int GetTerminalInfo(size_t max, TerminalInfo* info, size_t* count) override {
    std::lock_guard lock(s_.mu);
    if (s_.Fails("kbus_info") || !created_) return -1;
    // Copies at most max records and reports in *count how many were copied.
    const size_t n = std::min(max, s_.config.terminals.size());
    for (size_t i = 0; i < n; ++i) info[i] = s_.config.terminals[i].info;
    *count = n;
    return 0;
  }

  int GetTerminalList(size_t max, uint16_t* types, size_t start) override {
    std::lock_guard lock(s_.mu);
    if (s_.Fails("kbus_list") || !created_) return -1;
    // max bounds the terminal index, not the count: terminals start through max − 1 land at
    // types[0] onward.
    for (size_t i = start; i < max && i < s_.config.terminals.size(); ++i) {
      types[i - start] = s_.config.terminals[i].type;
    }
    return 0;
  }

  void Destroy() override {
    std::lock_guard lock(s_.mu);
    created_ = false;
  }

 private:
  Standin::State& s_;
  bool created_ = false;  // guarded by s_.mu
};

}  // namespace

std::unique_ptr<KbusInfo> MakeStandinKbusInfo(Standin::State& state) {
  return std::make_unique<StandinKbusInfo>(state);
}

}  // namespace kelva::platform
