/*
 * Runs one control cycle by calling the bus, settings, configuration reads, plant logic and
 * reporters in a fixed order, and carries the state that outlives a cycle. The nested Sink is how
 * the plant logic reaches the cycle: valve log rows, events, extra commands and test.db writes.
 * Each test.db write goes through pending_ and WritePending, which share test_db_ and
 * test_db_writes_deferred_; both are reset at step 4 and test_db_ is cleared at step 18. changes_
 * must see plant_ after Read and again after Evaluate, because step 15 reports the commands it
 * collected between those calls.
 */
#include "runtime/cycle/control_cycle.h"

#include <time.h>

#include "runtime/core/json_writer.h"
#include "runtime/db/db.h"
#include "runtime/strings/strings.h"

namespace kelva::cycle {

using strings::Text;
namespace {

// Gives minutes since local midnight, so 0..1439 (13:45 local gives 13 × 60 + 45 = 825). The zone
// is whatever tzset loaded at the top of Run.
int LocalMinute(int64_t wall_s) {
  const time_t t = static_cast<time_t>(wall_s);
  tm local{};
  localtime_r(&t, &local);
  return local.tm_hour * 60 + local.tm_min;
}

}  // namespace

// What the plant logic asks of the cycle: valve log rows and test.db writes.
class ControlCycle::Sink final : public plant::PlantSink {
 public:
  explicit Sink(ControlCycle& c) : c_(c) {}
  // One valve log row for each call; it copies the valve's fields as they stand.
  void ValveRow(const plant::ValveState& v) override {
    c_.d_.log.RecordValveRow({.name = v.name,
                              .type = v.kind,
                              .block = v.block,
                              .open = v.open,
                              .post_laf_busy = v.post_laf,
                              .fast_drainage_busy = v.fast_drainage});
  }
  // Goes through Write like every test.db change, so a locked file leaves the write pending
  // instead of dropping it.
  void Finished(int32_t id) override { Write({1, id, 0}); }
  // Records the automatic switch-off with the limit of the valve's kind as after_s. It also adds a
  // command with state 0 and manual 0, so step 15 reports an outcome for the output, and it queues
  // the write that clears the manual flag in test.db.
  void ManualTimedOut(const plant::ValveState& v) override {
    const bool immersion = v.kind == plant::kImmersion;
    const std::string output = OutputText(v.output_module, v.output_channel);
    c_.d_.log.Record(
        {.severity = log::kInfo,
         .category = Text(strings::kCategoryManual),
         .code = Text(strings::kCodeManualAutoOff),
         .subject_type = Text(strings::kSubjectCp),
         .subject_id = v.id,
         .subject_name = v.name,
         .block = v.block,
         .output = output,
         .reason = Text(strings::kReasonTimeout),
         .details = core::JsonObject()
                        .Str(Text(strings::kKeyValve),
                             immersion ? Text(strings::kValveImmersion) : Text(strings::kValveVentilation))
                        .Int(Text(strings::kKeyAfterS),
                             immersion ? plant::kManualLimitImmersion : plant::kManualLimitVentilation)
                        .Finish()});
    c_.changes_.AddCommand({.id = v.id,
                            .kind = v.kind,
                            .output_module = v.output_module,
                            .output_channel = v.output_channel,
                            .state = 0,
                            .block = v.block,
                            .manual = 0,
                            .name = v.name});
    Write({immersion ? 2 : 3, v.id, 0});
  }

 private:
  // pending_ keeps the entry whenever WritePending returns false, so a write that is deferred or
  // fails is tried again later.
  void Write(const plant::PendingWrite& w) {
    c_.pending_.Write(w, [&](const plant::PendingWrite& e) { return c_.WritePending(e); });
  }
  ControlCycle& c_;
};

// The initializer list reads d_ after the move. That only works because d_ is declared before io_
// and the reporters; reordering the members would hand them a moved-from CycleDeps.
ControlCycle::ControlCycle(CycleDeps deps)
    : d_(std::move(deps)),
      io_(d_.dal, d_.kbus_info, d_.device_id, d_.lists, d_.clock, d_.log),
      settings_(d_.log, d_.clock),
      clock_step_(d_.log, d_.clock),
      config_(d_.log),
      pending_report_(d_.log),
      changes_(d_.log),
      outcomes_(d_.log),
      setpoint_report_(d_.log) {}

// Returns true only when the row was written. After the first write that fails, every later call
// in the cycle returns false at once. For example, with ten finished points and a locked file, one
// write waits out its attempts and all ten entries stay pending.
bool ControlCycle::WritePending(const plant::PendingWrite& w) {
  if (test_db_writes_deferred_) return false;  // kept pending for the next cycle
  if (store::WriteControlPoint(test_db_, w)) return true;
  test_db_writes_deferred_ = true;
  return false;
}

void ControlCycle::Run() {
  // The controller's zone may have changed since the last cycle (the WBM or
  // a timezone job): localtime_r alone never looks again. tzset re-reads TZ
  // and, without TZ, /etc/localtime when the file changed; light windows,
  // the weekly reboot and the valve log's local times follow at once.
  tzset();
  // Counted before anything records an event, so all of a cycle's events share one tick; the tests
  // join a command to its output outcome on it.
  d_.log.set_tick(d_.log.tick() + 1);                                        // 1
  clock_step_.Check();                                                       // 2
  io_.ReadInputs();                                                          // 3
  // kExisting is used, and conn may be null. Every read below is skipped then, and test_db_ holds
  // the raw pointer until step 18.
  auto conn = db::Db::Open(d_.test_db_path, db::OpenMode::kExisting, d_.clock);  // 4
  test_db_ = conn.get();
  // Cleared each cycle, so writes try again once a lock has been released.
  test_db_writes_deferred_ = false;
  auto writer = [&](const plant::PendingWrite& w) { return WritePending(w); };
  // Entries still pending after this retry are handed to plant_.Read at step 9.
  pending_.RetryAll(writer);                                                 // 5
  if (settings_.MaybeReload(test_db_)) io_.ResumeStatusPoll();               // 6

  log::ConfigReadResults results;
  results.db_opened = conn != nullptr;
  if (conn) results.globals_ok = store::ReadGlobalParameters(*conn, &globals_);  // 7
  if (conn) results.lights_ok = store::ReadLightPoints(*conn, &lights_);         // 8
  // Taken on the monotonic clock; step 15 gets the milliseconds from here until the outputs have
  // been written.
  const int64_t evaluation_start_ms = d_.clock.MonoMs();
  // The light evaluation and LocalMinute use this one wall second, so the date and the minute
  // always agree.
  const int64_t wall_s = d_.clock.WallMs() / 1000;
  ReportLightChanges(d_.log, d_.lists.digital_out,
                     plant::EvaluateLights(lights_, d_.lists.digital_out, wall_s,
                                           LocalMinute(wall_s), light_states_));

  // Open is retried every cycle until it succeeds; until then the plant gets an empty RetainView.
  if (!retain_open_) retain_open_ = d_.retain.Open();
  const plant::RetainView retain =
      retain_open_ ? plant::RetainView{d_.retain.data(), d_.retain.size()} : plant::RetainView{};
  std::vector<plant::ControlPointConfig> rows;                               // 9
  if (conn) results.control_points_ok = store::ReadControlPoints(*conn, &rows);
  Sink sink(*this);
  // A null row list keeps the previous configuration and valve state; an unreadable ControlPoint
  // table leaves the open valve running.
  plant_.Read(results.control_points_ok ? &rows : nullptr, pending_.entries(), retain, sink);
  // AfterRead has to come before Evaluate and AfterEvaluation after it, because AfterEvaluation
  // compares against the snapshot taken by AfterRead.
  changes_.AfterRead(plant_.valves(), results.control_points_ok);
  plant_.Evaluate(globals_, sink);
  changes_.AfterEvaluation(plant_.valves(), globals_.max_simultaneous_valves);
  if (conn) results.pressure_ok = store::ReadPressureController(*conn, &pressure_);  // 10
  plant::SetpointCause cause = plant::SetpointCause::kHold;
  // The previous setpoint_ goes in, so ChooseSetpoint can keep it; with no valve open the tests
  // see it hold.
  setpoint_ = plant::ChooseSetpoint(plant_.valves(), globals_, setpoint_, &cause);
  setpoint_report_.Report(pressure_.id, setpoint_, cause);
  results.globals = globals_;
  config_.Report(results);                                                   // 11
  // Flushed before the retain save and the outputs. Its result decides whether step 20 prunes.
  const bool log_written = d_.log.Flush();                                    // 12
  plant_.Save(retain);                                                       // 13
  plant_.ApplyOutputs(d_.lists.digital_out, light_states_);                  // 14
  // Only a configured controller (id not 0) gets an analog write; otherwise nullptr is passed.
  const bus::PressureOutput pressure{pressure_.output_module, pressure_.output_channel, setpoint_,
                                     pressure_.min_value, pressure_.max_value};
  const bus::WriteAttempts attempts = io_.WriteOutputs(pressure_.id != 0 ? &pressure : nullptr);
  outcomes_.Report(d_.lists.digital_out,                                     // 15
                   OutputOwners(d_.lists.digital_out, plant_.valves(), lights_),
                   changes_.commands(), attempts, d_.clock.MonoMs() - evaluation_start_ms);
  // Given nullptr once the cycle's writes are deferred. A failed publish defers the rest, so step
  // 17 does not wait again.
  if (!io_.PublishAnalogInputs(test_db_writes_deferred_ ? nullptr : test_db_)) {  // 16
    test_db_writes_deferred_ = true;
  }
  // Picks up the writes queued during this cycle, for example by Finished or ManualTimedOut.
  pending_.RetryAll(writer);                                                 // 17
  pending_report_.Report(pending_.entries().size());
  // Cleared before the connection closes, so no later call can reach a closed handle.
  test_db_ = nullptr;                                                        // 18
  conn.reset();
  io_.PollStatus(settings_.settings().status_interval_s);                    // 19
  // A log.db that could not be written this cycle is not waited on twice.
  // Until the settings have been read the retention is the longest accepted,
  // so no event the controller is set to keep is deleted.
  const int retention = settings_.loaded() ? settings_.settings().retention_days
                                           : log::RuntimeSettings::kMaxRetentionDays;
  if (log_written) d_.log.PruneEvents(retention);                            // 20
}

}  // namespace kelva::cycle
