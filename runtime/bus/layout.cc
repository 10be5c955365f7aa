/*
 * Turns the fitted terminal list into per-table address entries with row Ids, names and bit
 * positions, and reads and writes channel values in the process images. BuildAddressLists walks
 * the terminals in bus order and numbers each recognised module within its kind. The image helpers
 * then use the entries' bit positions, with analog values stored as little-endian 16-bit words.
 */
#include "runtime/bus/layout.h"

#include <cmath>

#include "runtime/strings/strings.h"

namespace kelva::bus {

using strings::Text;
namespace {

constexpr int64_t kImageBits = int64_t{platform::kImageBytes} * 8;

// True when bits position..position + bits − 1 all lie inside the image.
bool Fits(int64_t position, int64_t bits) { return position >= 0 && position + bits <= kImageBits; }

int Digits(int v) {
  int n = 1;
  while (v >= 10) {
    v /= 10;
    ++n;
  }
  return n;
}

}  // namespace

const char* DigitalTypeText(int channels) {
  switch (channels) {
    case 2:
      return Text(strings::kTypeDo2);
    case 4:
      return Text(strings::kTypeDo4);
    case 8:
      return Text(strings::kTypeDo8);
    case 16:
      return Text(strings::kTypeDo16);
    default: return nullptr;
  }
}

std::string AddressName(const std::string& type, int module, int channel) {
  // Module 12 with channel 16 has 4 digits and keeps the separator; module 123 with channel 16 has
  // 5 and drops it.
  const char* sep = Digits(module) + Digits(channel) <= 4 ? Text(strings::kNameSeparator) : "";
  return type + sep + std::to_string(module) + Text(strings::kOutputSeparator) + std::to_string(channel);
}

AddressLists BuildAddressLists(const uint16_t* types, const platform::TerminalInfo* info,
                               size_t count) {
  AddressLists out;
  int digital_modules = 0, ai_modules = 0, ao_modules = 0;
  for (size_t t = 0; t < count; ++t) {
    const uint16_t type = types[t];
    const platform::TerminalInfo& ti = info[t];
    // Bit 15 marks a digital module and bits 8..12 give its channel count, so 0x9000 gives 16.
    if (type & 0x8000) {
      const int n = (type >> 8) & 0x1F;
      const char* text = DigitalTypeText(n);
      if (text == nullptr || !Fits(ti.output_offset, n)) continue;
      ++digital_modules;
      for (int c = 1; c <= n; ++c) {
        AddressEntry e;
        // Ids run on from 2 in each list, leaving no gaps for skipped modules.
        e.id = static_cast<int32_t>(out.digital_out.size()) + 2;
        e.type = text;
        e.module = digital_modules;
        e.channel = c;
        e.position = ti.output_offset + c - 1;
        e.width = n == 16 ? 2 : 1;
        e.name = AddressName(e.type, e.module, c);
        out.digital_out.push_back(e);
      }
      continue;
    }
    const bool input = type == 466 || type == 474;
    const bool output = type == 559;
    if (!input && !output) continue;
    const int n = ti.channels & 0x1F;
    if (n == 0) continue;
    const int64_t offset = input ? ti.input_offset : ti.output_offset;
    // The size is split evenly: 32 bits over 2 channels gives 16 each, at offset and offset + 16.
    const int bits = (input ? ti.input_size : ti.output_size) / n;
    // Every channel is read or written as 16 bits at its byte position.
    if (bits < 16 || !Fits(offset, int64_t{bits} * (n - 1) + 16)) continue;
    auto& list = input ? out.analog_in : out.analog_out;
    const int module = input ? ++ai_modules : ++ao_modules;
    const std::string text = input ? (type == 466 ? Text(strings::kType750466) : Text(strings::kType750474))
                                   : Text(strings::kType750559);
    for (int c = 1; c <= n; ++c) {
      AddressEntry e;
      e.id = static_cast<int32_t>(list.size()) + 2;
      e.type = text;
      e.module = module;
      e.channel = c;
      e.position = static_cast<int32_t>(offset + int64_t{bits} * (c - 1));
      e.width = bits;
      e.name = AddressName(e.type, module, c);
      list.push_back(e);
    }
  }
  return out;
}

int32_t AnalogOutputRaw(double setpoint, double min_value, double max_value) {
  // This test also catches NaN bounds. For example, setpoint 3.5 on a 1..6 range gives 2.5 / 5 ×
  // 32767 = 16383.5, truncated to 16383.
  if (!(max_value > min_value)) return 0;
  double v = (setpoint - min_value) / (max_value - min_value) * 32767.0;
  if (!(v >= 0)) v = 0;  // also NaN
  if (v > 32767.0) v = 32767.0;
  return static_cast<int32_t>(std::trunc(v));
}

void SetDigital(uint8_t* image, const AddressEntry& e, bool on) {
  // The bit within the byte comes from the channel number and the byte from the position, so
  // channel 9 at bit 16 is bit 0 of byte 2.
  const uint8_t mask = static_cast<uint8_t>(1u << ((e.channel - 1) % 8));
  uint8_t& byte = image[e.position / 8];
  byte = on ? byte | mask : byte & static_cast<uint8_t>(~mask);
}

bool GetDigital(const uint8_t* image, const AddressEntry& e) {
  return (image[e.position / 8] >> ((e.channel - 1) % 8)) & 1;
}

void PutU16(uint8_t* image, int32_t position, uint16_t value) {
  // The low byte goes first: 0x7FFF at bit 24 puts 0xFF in byte 3 and 0x7F in byte 4.
  image[position / 8] = static_cast<uint8_t>(value & 0xFF);
  image[position / 8 + 1] = static_cast<uint8_t>(value >> 8);
}

uint16_t GetU16(const uint8_t* image, int32_t position) {
  return static_cast<uint16_t>(image[position / 8] | (image[position / 8 + 1] << 8));
}

}  // namespace kelva::bus
