/*
 * Holds the shared State behind the three Standin interfaces and the fault bookkeeping they
 * consult. Every call passes its name to Fails, and process image calls also ask StallMs; tests
 * steer both through FailCall or through kbus.conf.
 */
#include "runtime/platform/standin.h"

#include <sys/file.h>
#include <unistd.h>

#include "runtime/platform/standin_state.h"

namespace kelva::platform {

std::unique_ptr<Dal> MakeStandinDal(Standin::State& state);
std::unique_ptr<KbusInfo> MakeStandinKbusInfo(Standin::State& state);
std::unique_ptr<RetainMemory> MakeStandinRetain(Standin::State& state);

// Callers hold mu. The call is counted even when it then succeeds. FailCall faults are checked
// before kbus.conf ones, and for kbus.conf ones fault_after first lets that many calls through.
// Example: "fail read 2 after 3" gives three successes, then two failures, then success again; a
// count of -1 is never decremented.
bool Standin::State::Fails(const std::string& call) {
  ++calls[call];
  for (auto* faults_map : {&faults, &config.faults}) {
    auto it = faults_map->find(call);
    if (it == faults_map->end() || it->second == 0) continue;
    if (faults_map == &config.faults) {
      if (auto after = config.fault_after.find(call); after != config.fault_after.end() && after->second > 0) {
        --after->second;
        continue;
      }
    }
    if (it->second > 0) --it->second;
    return true;
  }
  return false;
}

int Standin::State::StallMs(const std::string& call) {
  auto it = config.stalls.find(call);
  if (it == config.stalls.end() || it->second.count == 0) return 0;
  if (it->second.count > 0) --it->second.count;
  return it->second.ms;
}

Standin::Standin(StandinPaths paths) : state_(std::make_unique<State>()) {
  state_->paths = std::move(paths);
  dal_ = MakeStandinDal(*state_);
  kbus_ = MakeStandinKbusInfo(*state_);
  retain_ = MakeStandinRetain(*state_);
}

// Flushes the retain mapping to its file before the lock descriptor goes.
Standin::~Standin() {
  retain_->Close();
  if (state_->lock_fd >= 0) close(state_->lock_fd);  // releases the flock
}

Dal& Standin::dal() { return *dal_; }
KbusInfo& Standin::kbus_info() { return *kbus_; }
RetainMemory& Standin::retain() { return *retain_; }

void Standin::FailCall(const std::string& call, int count) {
  std::lock_guard lock(state_->mu);
  state_->faults[call] = count;
}

int Standin::calls(const std::string& call) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->calls.find(call);
  return it == state_->calls.end() ? 0 : it->second;
}

}  // namespace kelva::platform
