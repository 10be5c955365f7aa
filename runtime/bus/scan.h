// The terminal bus scan at start-up: finds the bus device, reads the fitted
// terminals, builds the three address lists and rebuilds the address tables.
// Leaves the device closed and the DAL ended whatever the outcome.
#pragma once

#include "runtime/bus/address_tables.h"
#include "runtime/bus/layout.h"
#include "runtime/platform/platform.h"

namespace kelva::bus {

// Scan results; the negative ones end the runtime with that code.
enum ScanCode : int {
  kScanOk = 0,
  kNoBusDevice = -1,
  kOpenFailed = -2,
  kAnnounceFailed = -3,
  kInfoCreateFailed = -11,
  kStatusFailed = -12,
  kTerminalInfoFailed = -13,
  kTerminalListFailed = -14,
  // Ours: the address tables could not be written within the bound.
  kAddressWriteFailed = -15,
};

// Finds the bus device in the DAL's list (at most 80 entries); returns its id
// or -1. Used by the scan and by the main loop.
int FindBusDevice(platform::Dal& dal);

// On success fills `lists` (row ids from 2) and returns 0.
int Scan(platform::Dal& dal, platform::KbusInfo& info, AddressSink& sink, AddressLists* lists);

}  // namespace kelva::bus
