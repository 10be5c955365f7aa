/*
 * Checks how BuildAddressLists turns terminal type words and terminal info into the
 * digital-output, analog-input and analog-output lists. It also checks how SetDigital and
 * GetDigital reach one bit of a process image, how AnalogOutputRaw scales setpoints, and how long
 * AddressName texts get. Each expected value is worked by hand from the terminal info of its case.
 */
#include "runtime/bus/layout.h"

#include <gtest/gtest.h>

#include <cstring>

namespace kelva::bus {
namespace {

// Builds a digital type word as these cases use it: bit 15 set and the channel count from bit 8
// up, so Digital(8) is 0x8800 and Digital(16) is 0x9000.
constexpr uint16_t Digital(int channels) { return static_cast<uint16_t>(0x8000 | (channels << 8)); }

TEST(BuildAddressLists, EightAndSixteenChannelDigitalModules) {
  const uint16_t types[] = {Digital(8), Digital(16)};
  const platform::TerminalInfo info[] = {{0, 0, 0, 8, 8}, {0, 8, 0, 16, 16}};
  const AddressLists l = BuildAddressLists(types, info, 2);
  ASSERT_EQ(l.digital_out.size(), 24u);
  // Row ids start at 2 and run on across modules, so 8 + 16 channels give ids 2 to 25.
  EXPECT_EQ(l.digital_out.front().id, 2);
  EXPECT_EQ(l.digital_out.back().id, 25);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(l.digital_out[i].width, 1);
  // Index 8 is the first channel of the second module, because the first module fills indexes 0 to
  // 7.
  const AddressEntry& ch1 = l.digital_out[8];
  const AddressEntry& ch9 = l.digital_out[16];
  EXPECT_EQ(ch1.module, 2);
  EXPECT_EQ(ch9.channel, 9);
  EXPECT_EQ(ch9.width, 2);
  EXPECT_EQ(ch9.type, "DO16");
  EXPECT_EQ(ch9.name, "DO16 2.9");

  // Channel 9 of the 16-channel module is bit 0 of the byte after channel 1's.
  uint8_t image[platform::kImageBytes] = {};
  SetDigital(image, ch9, true);
  EXPECT_EQ(image[ch1.position / 8 + 1], 0x01);
  EXPECT_TRUE(GetDigital(image, ch9));
  EXPECT_FALSE(GetDigital(image, ch1));
  SetDigital(image, ch9, false);
  EXPECT_EQ(image[2], 0);
}

TEST(BuildAddressLists, AnalogInputChannelsSplitTheInputBits) {
  const uint16_t types[] = {466};
  const platform::TerminalInfo info[] = {{32, 0, 32, 0, 2}};
  const AddressLists l = BuildAddressLists(types, info, 1);
  ASSERT_EQ(l.analog_in.size(), 2u);
  EXPECT_EQ(l.analog_in[1].id, 3);
  // The module's inputs start at bit 32 and each channel takes 16 bits, so channel 2 sits at 32 +
  // 16 = 48.
  EXPECT_EQ(l.analog_in[1].position, 48);
  EXPECT_EQ(l.analog_in[1].width, 16);
  EXPECT_EQ(l.analog_in[1].position / 8, 6);  // read as two bytes at byte offset 6
  EXPECT_EQ(l.analog_in[1].type, "750-466");
  EXPECT_EQ(l.analog_in[1].name, "750-466 1.2");
}

// Each case puts one module that must be skipped third in the list. The other five modules must
// get the same entries, numbers and ids whatever the skipped one is.
TEST(BuildAddressLists, SkippedModulesTakeNoNumber) {
  const struct {
    const char* name;
    uint16_t type;
    platform::TerminalInfo info;
  } skipped[] = {
      {"unknown type", 750, {0, 0, 16, 16, 1}},
      {"digital with 6 channels", Digital(6), {0, 8, 0, 6, 6}},
      {"analog with 0 channels", 474, {0, 0, 32, 0, 0}},
      {"analog beyond the image", 474, {0xFFF8, 0, 32, 0, 2}},
      {"digital beyond the image", Digital(16), {0, 0xFFF8, 0, 16, 16}},
  };
  for (const auto& s : skipped) {
    SCOPED_TRACE(s.name);
    const uint16_t types[] = {Digital(4), 474, s.type, Digital(2), 474, 559};
    const platform::TerminalInfo info[] = {{0, 0, 0, 4, 4},  {0, 0, 32, 0, 2}, s.info,
                                           {0, 4, 0, 2, 2},  {32, 0, 64, 0, 4},
                                           {0, 16, 0, 32, 2}};
    const AddressLists l = BuildAddressLists(types, info, 6);
    ASSERT_EQ(l.digital_out.size(), 6u);
    // Modules are numbered within their own list, not by terminal position: the Digital(2) module
    // is fourth overall but is digital module 2.
    EXPECT_EQ(l.digital_out[4].module, 2);
    EXPECT_EQ(l.digital_out[4].position, 4);
    ASSERT_EQ(l.analog_in.size(), 6u);
    EXPECT_EQ(l.analog_in[2].module, 2);
    EXPECT_EQ(l.analog_in[2].id, 4);
    // The second 474 module starts at input bit 32, and its fourth channel lies 3 × 16 bits
    // further on.
    EXPECT_EQ(l.analog_in[5].position, 32 + 48);
    ASSERT_EQ(l.analog_out.size(), 2u);
    EXPECT_EQ(l.analog_out[1].position, 32);
    EXPECT_EQ(l.analog_out[1].type, "750-559");
  }
}

// 3.5 in 1..6 is half the range: 2.5 / 5 × 32767 = 16383.5, truncated to 16383. Out-of-range
// setpoints clamp, and an empty or inverted range gives 0.
TEST(AnalogOutputRaw, ScalesAndGuards) {
  const struct {
    double setpoint, min, max;
    int32_t want;
  } cases[] = {
      {1.0, 1.0, 6.0, 0},        // at MinValue
      {6.0, 1.0, 6.0, 32767},    // at MaxValue
      {3.5, 1.0, 6.0, 16383},    // truncated towards zero
      {0.5, 1.0, 6.0, 0},        // below range: clamped
      {9.0, 1.0, 6.0, 32767},    // above range: clamped
      {2.0, 2.0, 2.0, 0},        // MaxValue == MinValue
      {2.0, 5.0, 1.0, 0},        // MaxValue < MinValue
      {1e300, 0.0, 1e-300, 32767},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setpoint);
    EXPECT_EQ(AnalogOutputRaw(c.setpoint, c.min, c.max), c.want);
  }
}

TEST(AddressName, StaysWithinSixCharactersOfTheType) {
  EXPECT_EQ(AddressName("DO8", 3, 7), "DO8 3.7");
  EXPECT_EQ(AddressName("DO16", 12, 16), "DO16 12.16");
  // The text after the type is capped at six characters, so with module 255 the separating space
  // is dropped.
  EXPECT_EQ(AddressName("DO16", 255, 16), "DO16255.16");
  for (int m : {1, 99, 100, 255}) {
    for (int c : {1, 9, 16, 31}) {
      EXPECT_LE(AddressName("DO16", m, c).size(), 4u + 6u) << m << "." << c;
    }
  }
}

}  // namespace
}  // namespace kelva::bus
