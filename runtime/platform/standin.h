// Our stand-in for the controller's DAL, terminal bus information library and
// retain memory, used by tests, by the simulated controllers and by builds
// for machines without WAGO's firmware libraries.
//
// All of it lives in one directory (runtime/README.md gives the formats):
//   kbus.conf    the fitted terminals in bus order, and injected faults
//   input.img    4096 bytes: the input process image (others write it)
//   output.img   4096 bytes: the output process image (written at write end)
//   status       optional: nine numbers, the bus status record
//   retain.img   the retain memory, a file of kRetainBytes
// Without kbus.conf, or while another process holds the DAL lock, the DAL
// lists no bus device. Any call can be told to fail (FailCall or "fail" lines),
// a process image call to stall ("stall" lines). Closing the device while a
// process image call is running on another thread is a fault of the caller:
// the stand-in says so on stderr and aborts the process.
//
// Threading: the DAL and bus information objects may be called from two
// threads at once (push from the main thread, image I/O from the cycle
// thread); shared state is guarded by one mutex.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/platform/platform.h"

namespace kelva::platform {

struct StandinTerminal {
  uint16_t type = 0;
  TerminalInfo info{};
};

struct StandinStall {
  int ms = 0;
  int count = -1;  // stalls left (-1 = every call)
};

struct StandinConfig {
  std::vector<StandinTerminal> terminals;
  std::map<std::string, int> faults;  // call name -> failures left (-1 = always)
  std::map<std::string, int> fault_after;  // call name -> calls that succeed before its failures
  std::map<std::string, StandinStall> stalls;  // process image calls only
};

// Parses kbus.conf text. Returns false (with a message) on a malformed line.
bool ParseStandinConfig(const std::string& text, StandinConfig* out, std::string* error);

// The names of the calls that can be told to fail.
extern const char* const kStandinCalls[];

inline constexpr size_t kRetainBytes = 32768;

struct StandinPaths {
  std::string dir;                         // holds kbus.conf and the images
  std::string lock = "/var/run/dal.lock";  // the DAL's exclusive lock
};

class Standin {
 public:
  explicit Standin(StandinPaths paths);
  ~Standin();

  Dal& dal();
  KbusInfo& kbus_info();
  RetainMemory& retain();

  // Makes the next `count` calls named `call` fail (-1: every call).
  void FailCall(const std::string& call, int count = -1);
  // Counts of calls made so far, by name.
  int calls(const std::string& call) const;

  struct State;

 private:
  std::unique_ptr<State> state_;
  std::unique_ptr<Dal> dal_;
  std::unique_ptr<KbusInfo> kbus_;
  std::unique_ptr<RetainMemory> retain_;
};

}  // namespace kelva::platform
