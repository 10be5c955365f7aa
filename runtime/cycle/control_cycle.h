// One control cycle of cropctlbasic, steps 1 to 20 in their order: tick,
// clock-step check, analog read, test.db open, pending writes, settings
// reload, global parameters, lights, control points, pressure setpoint,
// configuration read report, log flush, retain save, output write, analog
// publish, pending writes again with their report, test.db close, bus status
// poll, event prune. The change reports of the control points come after the
// configuration read and after the evaluation (step 9), the light changes
// with step 8, the setpoint report with step 10 and the output outcomes as
// step 15.
//
// Owns the state that lives from cycle to cycle. Run() is called by the
// control cycle thread only, once per monotonic second; it picks up a change
// of the controller's time zone first.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/bus/cycle_io.h"
#include "runtime/bus/layout.h"
#include "runtime/core/clock.h"
#include "runtime/cycle/change_reports.h"
#include "runtime/cycle/output_outcomes.h"
#include "runtime/log/event_log.h"
#include "runtime/log/reports.h"
#include "runtime/plant/pending_writes.h"
#include "runtime/plant/plant.h"
#include "runtime/platform/platform.h"
#include "runtime/store/config_store.h"

namespace kelva::cycle {

struct CycleDeps {
  platform::Dal& dal;
  platform::KbusInfo& kbus_info;
  platform::RetainMemory& retain;
  int device_id;
  bus::AddressLists& lists;  // from the scan; digital states are set here
  core::Clock& clock;
  log::EventLog& log;
  std::string test_db_path;
};

class ControlCycle {
 public:
  explicit ControlCycle(CycleDeps deps);
  ControlCycle(const ControlCycle&) = delete;
  ControlCycle& operator=(const ControlCycle&) = delete;

  void Run();

  const plant::Plant& plant() const { return plant_; }
  const plant::PendingWrites& pending() const { return pending_; }
  double setpoint() const { return setpoint_; }

 private:
  class Sink;
  bool WritePending(const plant::PendingWrite& w);

  CycleDeps d_;
  bus::CycleIo io_;
  log::SettingsReloader settings_;
  log::ClockStepDetector clock_step_;
  log::ConfigReadReporter config_;
  log::PendingWritesReporter pending_report_;
  ChangeReporter changes_;
  OutputReporter outcomes_;
  SetpointReporter setpoint_report_;
  plant::Plant plant_;
  plant::PendingWrites pending_;
  plant::GlobalParameters globals_;
  std::vector<plant::LightPoint> lights_;
  std::vector<plant::LightOutput> light_states_;
  store::PressureController pressure_;
  double setpoint_ = 0;
  bool retain_open_ = false;
  db::Db* test_db_ = nullptr;  // this cycle's connection between steps 4 and 18
  // Set when a test.db write of this cycle has used all its attempts (the
  // file is locked elsewhere): the cycle's other writes wait for the next
  // cycle, so a locked file costs one write's waits per cycle, not one per
  // write, and the cycle keeps its second.
  bool test_db_writes_deferred_ = false;
};

}  // namespace kelva::cycle
