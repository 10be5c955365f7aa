// The controller's operating system calls the runtime makes outside the bus:
// flushing the file systems and rebooting for the weekly restart. On a
// controller the stand-in below would be replaced by sync(2) and reboot(2);
// the stand-in records the request instead, so tests and simulated
// controllers observe a reboot without this machine rebooting.
#pragma once

#include <string>

namespace kelva::platform {

class System {
 public:
  virtual ~System() = default;
  // Flushes the file systems.
  virtual void Sync() = 0;
  // Reboots the controller. Returns only when the reboot did not happen
  // (always, for the stand-in); 0 when it was requested.
  virtual int Reboot() = 0;
};

// Appends one line "reboot <local date-time>" to `<dir>/reboot` per request.
// Thread-safe (each request is one append).
class StandinSystem final : public System {
 public:
  explicit StandinSystem(std::string dir) : dir_(std::move(dir)) {}
  void Sync() override;
  int Reboot() override;

 private:
  std::string dir_;
};

}  // namespace kelva::platform
