// The control cycle's bus work: reading the analog inputs, writing the output
// image, publishing analog values into AIAddress and the bus status poll.
//
// Bus calls that fail are repeated every 1 ms. The runtime's own bound: at
// most kAttemptBudget failed attempts per read or write pass (about half a
// second, so the cycle keeps its second); when it is spent the pass is given
// up, BUS_READ_FAILED or BUS_WRITE_FAILED is recorded and the cycle goes on
// (the main thread's push call ends the run if the device has really failed).
// Used by the control cycle thread only.
#pragma once

#include <cstdint>
#include <vector>

#include "runtime/bus/layout.h"
#include "runtime/core/clock.h"
#include "runtime/db/db.h"
#include "runtime/log/event_log.h"
#include "runtime/platform/platform.h"

namespace kelva::bus {

struct PressureOutput {
  int32_t module = 0;
  int32_t channel = 0;
  double setpoint = 0;
  double min_value = 0;
  double max_value = 0;
};

struct WriteAttempts {
  int start = 0;
  int bytes = 0;
  int end = 0;
  bool ok = false;
  int total() const { return start + bytes + end; }
};

class CycleIo {
 public:
  static constexpr int kAttemptBudget = 500;
  static constexpr int64_t kSlowStatusMs = 51;

  CycleIo(platform::Dal& dal, platform::KbusInfo& info, int device_id, AddressLists& lists,
          core::Clock& clock, log::EventLog& log);

  // Step 3. Clears the input image and reads every analog input's bytes.
  bool ReadInputs();
  // Step 14. Builds the output image from the digital entries' states (set
  // by the caller) and the pressure output, and writes it.
  WriteAttempts WriteOutputs(const PressureOutput* pressure);
  // Step 16. Stores each analog input's value in its entry, and writes the
  // values AIAddress does not hold yet (as far as this run knows) in one
  // transaction through `test_db` (null: entries only). Nothing when the
  // last read was given up. Returns false when the write failed: its values
  // are written at the next publish that has a connection.
  bool PublishAnalogInputs(db::Db* test_db);
  // Step 19. `interval_s` 0 = off.
  void PollStatus(int interval_s);
  // After a settings reload a poll switched off by a failed create may run again.
  void ResumeStatusPoll() { status_disabled_ = false; }

  const uint8_t* input_image() const { return input_; }
  const uint8_t* output_image() const { return output_; }

 private:
  // Repeats `call` every 1 ms until it returns 0 or the budget is spent.
  template <typename F>
  bool Repeat(F&& call, int* attempts, int* budget);
  void ReportGiveUp(const char* code, const char* call, int attempts);

  platform::Dal& dal_;
  platform::KbusInfo& info_;
  int device_;
  AddressLists& lists_;
  core::Clock& clock_;
  log::EventLog& log_;
  uint8_t input_[platform::kImageBytes] = {};
  uint8_t output_[platform::kImageBytes] = {};
  bool inputs_valid_ = false;
  // Per analog input: the value AIAddress holds as far as this run knows,
  // -1 before the first write of the run.
  std::vector<int32_t> stored_;
  // Status poll state.
  bool status_created_ = false;
  bool status_disabled_ = false;
  int64_t last_poll_ms_ = -1;
  uint16_t last_fields_[3] = {};  // error code, argument, position; cleared at start
};

}  // namespace kelva::bus
