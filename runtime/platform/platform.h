// The controller firmware the runtime stands on: the device abstraction
// layer (DAL) with its terminal bus device, the terminal bus information
// library and the retain memory. On a controller these are WAGO's libraries;
// here and in the simulated plant a stand-in of ours implements them
// (standin.h). The runtime only ever sees these interfaces.
//
// Result conventions follow the firmware: 0 is success for DAL calls, -1 is
// failure for the bus information calls.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kelva::platform {

// The terminal bus device in the DAL's device list and its push function.
inline constexpr char kBusDeviceName[] = "kbus";
inline constexpr char kPushFunction[] = "kbus_push";
inline constexpr int kMaxDevices = 80;
inline constexpr int kMaxTerminals = 255;
inline constexpr size_t kImageBytes = 4096;

struct DeviceInfo {
  int id;
  char name[32];
};

class Dal {
 public:
  virtual ~Dal() = default;
  virtual void Init() = 0;
  virtual void ScanDevices() = 0;
  // Fills up to `max` entries; returns how many devices there are.
  virtual int GetDeviceList(int max, DeviceInfo* out) = 0;
  virtual int OpenDevice(int id) = 0;
  virtual int CloseDevice(int id) = 0;
  virtual int SetApplicationState(int state) = 0;
  virtual int CallDeviceSpecific(int id, const char* function, int* result) = 0;
  // The two-value call broadcast to every opened device library.
  virtual void Broadcast(int a, int b) = 0;
  virtual int ReadStart(int id, int task) = 0;
  virtual int ReadBytes(int id, int task, uint32_t offset, uint32_t count, uint8_t* dst) = 0;
  virtual int ReadEnd(int id, int task) = 0;
  virtual int WriteStart(int id, int task) = 0;
  virtual int WriteBytes(int id, int task, uint32_t offset, uint32_t count, const uint8_t* src) = 0;
  virtual int WriteEnd(int id, int task) = 0;
  virtual void End() = 0;
};

struct KbusStatus {
  uint16_t fields[9];  // [2] is the bus error code
};

struct TerminalInfo {
  uint16_t input_offset;   // bits
  uint16_t output_offset;  // bits
  uint16_t input_size;     // bits
  uint16_t output_size;    // bits
  uint8_t channels;        // low five bits: number of channels
};

class KbusInfo {
 public:
  virtual ~KbusInfo() = default;
  virtual int Create() = 0;
  virtual int GetStatus(KbusStatus* status) = 0;
  virtual int GetTerminalInfo(size_t max, TerminalInfo* info, size_t* count) = 0;
  virtual int GetTerminalList(size_t max, uint16_t* types, size_t start) = 0;
  virtual void Destroy() = 0;
};

// Memory kept across restarts and power cuts.
class RetainMemory {
 public:
  virtual ~RetainMemory() = default;
  // Maps the memory; false when it is not available.
  virtual bool Open() = 0;
  virtual uint8_t* data() = 0;
  virtual size_t size() const = 0;
  virtual void Close() = 0;
};

}  // namespace kelva::platform
