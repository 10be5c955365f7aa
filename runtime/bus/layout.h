// The terminal bus arithmetic: which address rows the fitted terminals give
// and where each channel sits in the 4096-byte process images. Pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "runtime/platform/platform.h"

namespace kelva::bus {

struct AddressEntry {
  int32_t id = 0;        // row Id in its address table, from 2
  std::string name;      // the address name written into the table
  std::string type;      // "DO8", "750-466", ...
  int32_t module = 0;    // place among recognised modules of its kind, from 1
  int32_t channel = 0;   // from 1
  int32_t position = 0;  // bits into the process image
  int32_t width = 0;     // digital: 1 or 2; analog: bits per channel
  int32_t state = 0;     // digital: state to write; analog: last raw value
};

struct AddressLists {
  std::vector<AddressEntry> digital_out;
  std::vector<AddressEntry> analog_out;
  std::vector<AddressEntry> analog_in;
};

// The type text of a digital module with 2, 4, 8 or 16 channels; null for any
// other channel count.
const char* DigitalTypeText(int channels);

// "<type> <module>.<channel>", e.g. "DO8 3.7"; at most six characters longer
// than the type text (the space is left out when module and channel together
// have five digits).
std::string AddressName(const std::string& type, int module, int channel);

// Walks terminals 0..count-1 in bus order. Unknown types, digital modules with
// another channel count, modules reporting 0 channels and modules with a
// channel outside the images give no rows and take no module number.
AddressLists BuildAddressLists(const uint16_t* types, const platform::TerminalInfo* info,
                               size_t count);

// The raw value for the analog output: (setpoint − min) / (max − min) ×
// 32767, truncated; 0 when max ≤ min; clamped to 0..32767 before conversion.
int32_t AnalogOutputRaw(double setpoint, double min_value, double max_value);

// Process image access at a bit position.
void SetDigital(uint8_t* image, const AddressEntry& e, bool on);
bool GetDigital(const uint8_t* image, const AddressEntry& e);
void PutU16(uint8_t* image, int32_t position, uint16_t value);
uint16_t GetU16(const uint8_t* image, int32_t position);

}  // namespace kelva::bus
