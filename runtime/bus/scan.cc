/*
 * Runs the start-up bus scan as one fixed sequence: start the DAL, find and open the bus device,
 * set application state 3, and create the terminal info. It then reads status, terminal info and
 * types, builds the address lists, writes them through the sink, and removes rows above each
 * list's highest id. Each failure undoes what was set up so far and returns its own code.
 */
#include "runtime/bus/scan.h"

#include <cstring>

namespace kelva::bus {

int FindBusDevice(platform::Dal& dal) {
  platform::DeviceInfo devices[platform::kMaxDevices] = {};
  int n = dal.GetDeviceList(platform::kMaxDevices, devices);
  // The reported count may exceed the array, so it is clamped to keep the loop inside it. Each
  // name is NUL-terminated before the compare.
  if (n > platform::kMaxDevices) n = platform::kMaxDevices;
  for (int i = 0; i < n; ++i) {
    devices[i].name[sizeof devices[i].name - 1] = 0;
    if (std::strcmp(devices[i].name, platform::kBusDeviceName) == 0) return devices[i].id;
  }
  return -1;
}

namespace {

bool WriteTable(AddressSink& sink, AddressTable table, const std::vector<AddressEntry>& list) {
  for (const AddressEntry& e : list) {
    if (!sink.Put(table, e)) return false;
  }
  return true;
}

}  // namespace

int Scan(platform::Dal& dal, platform::KbusInfo& info, AddressSink& sink, AddressLists* lists) {
  dal.Init();
  dal.ScanDevices();
  const int device = FindBusDevice(dal);
  if (device < 0) {
    dal.End();
    return kNoBusDevice;
  }
  if (dal.OpenDevice(device) != 0) {
    dal.End();
    return kOpenFailed;
  }
  auto close_all = [&] {
    dal.CloseDevice(device);
    dal.End();
  };
  if (dal.SetApplicationState(3) != 0) {
    close_all();
    return kAnnounceFailed;
  }
  if (info.Create() == -1) {
    close_all();
    return kInfoCreateFailed;
  }
  // Once the info is created, every exit must also destroy it, after closing the device.
  auto fail = [&](int code) {
    close_all();
    info.Destroy();
    return code;
  };
  platform::KbusStatus status{};
  if (info.GetStatus(&status) == -1) return fail(kStatusFailed);
  platform::TerminalInfo terminals[platform::kMaxTerminals] = {};
  size_t count = 0;
  if (info.GetTerminalInfo(platform::kMaxTerminals, terminals, &count) == -1) {
    return fail(kTerminalInfoFailed);
  }
  if (count > platform::kMaxTerminals) count = platform::kMaxTerminals;
  uint16_t types[platform::kMaxTerminals] = {};
  if (info.GetTerminalList(platform::kMaxTerminals, types, 0) == -1) {
    return fail(kTerminalListFailed);
  }

  *lists = BuildAddressLists(types, terminals, count);
  // The && chain stops at the first failed write, leaving the later tables untouched.
  const bool written = WriteTable(sink, AddressTable::kDigitalOut, lists->digital_out) &&
                       WriteTable(sink, AddressTable::kAnalogOut, lists->analog_out) &&
                       WriteTable(sink, AddressTable::kAnalogIn, lists->analog_in);
  // Device and info are released before the outcome is checked, so the removals below run with the
  // bus already closed.
  close_all();
  info.Destroy();
  if (!written) return kAddressWriteFailed;

  // Ids start at 2, so an empty list yields 1 and RemoveAbove clears that whole table. Otherwise
  // only rows left over from a longer earlier list are removed.
  auto highest = [](const std::vector<AddressEntry>& l) { return l.empty() ? 1 : l.back().id; };
  if (!sink.RemoveAbove(AddressTable::kDigitalOut, highest(lists->digital_out)) ||
      !sink.RemoveAbove(AddressTable::kAnalogOut, highest(lists->analog_out)) ||
      !sink.RemoveAbove(AddressTable::kAnalogIn, highest(lists->analog_in))) {
    return kAddressWriteFailed;
  }
  return kScanOk;
}

}  // namespace kelva::bus
