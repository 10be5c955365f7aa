/*
 * Carries one control cycle's bus traffic: ReadInputs fills the input image from the analog
 * channels, PublishAnalogInputs moves those values into the entries and AIAddress, WriteOutputs
 * builds and sends the output image, and PollStatus logs status changes. Each bus call goes
 * through Repeat, and the calls of one read or write pass share one failure budget. A read pass
 * that gives up leaves the input image marked invalid, so the next publish changes nothing.
 */
#include "runtime/bus/cycle_io.h"

#include <cstring>

#include "runtime/core/json_writer.h"
#include "runtime/strings/strings.h"

namespace kelva::bus {

using strings::Text;

CycleIo::CycleIo(platform::Dal& dal, platform::KbusInfo& info, int device_id, AddressLists& lists,
                 core::Clock& clock, log::EventLog& log)
    : dal_(dal), info_(info), device_(device_id), lists_(lists), clock_(clock), log_(log) {}

// `attempts` counts every call, the successful one included, while `budget` falls only on
// failures. Four failures then a success give 5 attempts and leave 496 of 500. No sleep follows
// the failure that spends the budget.
template <typename F>
bool CycleIo::Repeat(F&& call, int* attempts, int* budget) {
  for (;;) {
    ++*attempts;
    if (call() == 0) return true;
    if (--*budget <= 0) return false;
    clock_.SleepMs(1);
  }
}

void CycleIo::ReportGiveUp(const char* code, const char* call, int attempts) {
  log_.Record({.severity = log::kError,
               .category = Text(strings::kCategoryBus),
               .code = code,
               .reason = Text(strings::kReasonKbusError),
               .details = core::JsonObject()
                              .Str(Text(strings::kKeyCall), call)
                              .Int(Text(strings::kKeyAttempts), attempts)
                              .Finish()});
}

bool CycleIo::ReadInputs() {
  std::memset(input_, 0, sizeof input_);
  inputs_valid_ = false;
  int budget = kAttemptBudget;
  int attempts = 0;
  if (!Repeat([&] { return dal_.ReadStart(device_, 0); }, &attempts, &budget)) {
    ReportGiveUp(Text(strings::kCodeBusReadFailed), Text(strings::kCallReadStart), attempts);
    return false;
  }
  bool ok = true;
  for (const AddressEntry& e : lists_.analog_in) {
    // Positions and widths are in bits: a 16-bit channel at bit 16 reads 2 bytes from byte 2 into
    // the same place in `input_`.
    const uint32_t offset = static_cast<uint32_t>(e.position / 8);
    const uint32_t count = static_cast<uint32_t>(e.width / 8);
    int a = 0;
    if (!Repeat([&] { return dal_.ReadBytes(device_, 0, offset, count, input_ + offset); }, &a,
                &budget)) {
      ReportGiveUp(Text(strings::kCodeBusReadFailed), Text(strings::kCallRead), a);
      ok = false;
      break;
    }
  }
  // ReadEnd still runs after a failed read, with whatever budget is left. A spent budget still
  // allows one call, because the budget is checked only after a call fails. Only the first failure
  // of the pass is reported.
  int end_attempts = 0;
  if (!Repeat([&] { return dal_.ReadEnd(device_, 0); }, &end_attempts, &budget)) {
    if (ok) ReportGiveUp(Text(strings::kCodeBusReadFailed), Text(strings::kCallReadEnd), end_attempts);
    ok = false;
  }
  inputs_valid_ = ok;
  return ok;
}

WriteAttempts CycleIo::WriteOutputs(const PressureOutput* pressure) {
  // The image is zeroed each cycle, so every analog output other than the pressure channel is sent
  // as 0.
  std::memset(output_, 0, sizeof output_);
  if (pressure != nullptr) {
    for (AddressEntry& e : lists_.analog_out) {
      // Only the first matching entry gets the setpoint, and its raw value is kept in its state.
      if (e.module == pressure->module && e.channel == pressure->channel) {
        e.state = AnalogOutputRaw(pressure->setpoint, pressure->min_value, pressure->max_value);
        PutU16(output_, e.position, static_cast<uint16_t>(e.state));
        break;
      }
    }
  }
  for (const AddressEntry& e : lists_.digital_out) SetDigital(output_, e, e.state != 0);

  WriteAttempts w;
  int budget = kAttemptBudget;
  if (!Repeat([&] { return dal_.WriteStart(device_, 0); }, &w.start, &budget)) {
    ReportGiveUp(Text(strings::kCodeBusWriteFailed), Text(strings::kCallWriteStart), w.start);
    return w;
  }
  const bool bytes_ok = Repeat(
      [&] { return dal_.WriteBytes(device_, 0, 0, platform::kImageBytes, output_); }, &w.bytes,
      &budget);
  if (!bytes_ok) ReportGiveUp(Text(strings::kCodeBusWriteFailed), Text(strings::kCallWrite), w.bytes);
  // Close the write even after a failed transfer, with what budget is left.
  if (budget <= 0) budget = 1;
  const bool end_ok = Repeat([&] { return dal_.WriteEnd(device_, 0); }, &w.end, &budget);
  if (bytes_ok && !end_ok)
    ReportGiveUp(Text(strings::kCodeBusWriteFailed), Text(strings::kCallWriteEnd), w.end);
  w.ok = bytes_ok && end_ok;
  return w;
}

bool CycleIo::PublishAnalogInputs(db::Db* test_db) {
  if (!inputs_valid_) return true;
  // Raw values are 0..65535, so -1 makes the run's first publish count every channel as changed.
  stored_.resize(lists_.analog_in.size(), -1);
  bool changed = false;
  for (AddressEntry& e : lists_.analog_in) {
    e.state = GetU16(input_, e.position);
    changed = changed || e.state != stored_[&e - lists_.analog_in.data()];
  }
  // Without a connection only the entries change. stored_ keeps its old values, so the next
  // publish with a connection still writes these values.
  if (!changed || test_db == nullptr) return true;
  // One transaction for the cycle: one journal and one set of syncs however
  // many channels changed.
  if (!test_db->Exec(Text(strings::kSqlBeginImmediate))) return false;
  db::Stmt update = test_db->Prepare(Text(strings::kSqlUpdateAnalogIn));
  bool ok = static_cast<bool>(update);
  for (size_t i = 0; ok && i < lists_.analog_in.size(); ++i) {
    const AddressEntry& e = lists_.analog_in[i];
    if (e.state == stored_[i]) continue;
    update.Bind(1, int64_t{e.state}).Bind(2, int64_t{e.id});
    ok = test_db->StepUpdate(update);
  }
  update = db::Stmt();
  if (ok) ok = test_db->Exec(Text(strings::kSqlCommit));
  // On any failure stored_ keeps its old values, so the same values are tried again at the next
  // publish.
  if (!ok) {
    sqlite3_exec(test_db->handle(), Text(strings::kSqlRollback), nullptr, nullptr, nullptr);
    return false;
  }
  for (size_t i = 0; i < lists_.analog_in.size(); ++i) stored_[i] = lists_.analog_in[i].state;
  return true;
}

void CycleIo::PollStatus(int interval_s) {
  if (interval_s <= 0 || status_disabled_) return;
  const int64_t now = clock_.MonoMs();
  // The first poll runs at once and later ones after `interval_s` × 1000 ms. The time is stored
  // before the calls, so a failed poll also waits a full interval.
  if (last_poll_ms_ >= 0 && now - last_poll_ms_ < int64_t{interval_s} * 1000) return;
  last_poll_ms_ = now;
  auto unavailable = [&](const char* call) {
    log_.Record({.severity = log::kWarning,
                 .category = Text(strings::kCategoryBus),
                 .code = Text(strings::kCodeKbusStatusUnavailable),
                 .reason = Text(strings::kReasonKbusError),
                 .details = core::JsonObject().Str(Text(strings::kKeyCall), call).Finish()});
  };
  // Create is attempted until it succeeds once. A failure switches the poll off until
  // ResumeStatusPoll.
  if (!status_created_) {
    if (info_.Create() == -1) {
      unavailable(Text(strings::kCallCreate));
      status_disabled_ = true;
      return;
    }
    status_created_ = true;
  }
  platform::KbusStatus status{};
  const int64_t start = clock_.MonoMs();
  const int rc = info_.GetStatus(&status);
  const int64_t took = clock_.MonoMs() - start;
  if (rc == -1) {
    unavailable(Text(strings::kCallStatus));
    return;
  }
  const uint16_t* f = status.fields;
  // Only fields 2..4 are compared, and they are checked against zeros at first, so a healthy bus
  // logs nothing. Field 1 is reported but not compared.
  if (f[2] != last_fields_[0] || f[3] != last_fields_[1] ||
      f[4] != last_fields_[2]) {
    const bool error = f[2] != 0;
    log_.Record({.severity = error ? log::kError : log::kInfo,
                 .category = Text(strings::kCategoryBus),
                 .code = Text(strings::kCodeKbusStatusChanged),
                 .reason = error ? Text(strings::kReasonBusError) : Text(strings::kReasonBusOk),
                 .details = core::JsonObject()
                                .Int(Text(strings::kKeyError), f[2])
                                .Int(Text(strings::kKeyArg), f[3])
                                .Int(Text(strings::kKeyPosition), f[4])
                                .Int(Text(strings::kKeyState), f[1])
                                .Int(Text(strings::kKeyMs), took)
                                .Finish()});
    last_fields_[0] = f[2];
    last_fields_[1] = f[3];
    last_fields_[2] = f[4];
  }
  if (took >= kSlowStatusMs) {
    log_.Record({.severity = log::kWarning,
                 .category = Text(strings::kCategoryBus),
                 .code = Text(strings::kCodeKbusStatusSlow),
                 .details = core::JsonObject().Int(Text(strings::kKeyMs), took).Finish()});
  }
}

}  // namespace kelva::bus
