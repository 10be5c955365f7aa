#include "runtime/strings/strings.h"

#include <gtest/gtest.h>

namespace kelva::strings {
namespace {

TEST(StringsTest, TextsReadBackAfterStartUp) {
  EXPECT_STREQ(Text(kTestDbPath), "/var/www/KELVA/test.db");
  EXPECT_STREQ(Text(kRetainResetWord), "rz");
  EXPECT_STREQ(Text(kRebootLineFormat), "reboot %Y-%m-%d %H:%M:%S\n");
}

TEST(StringsTest, GeneratorIsTheThirtyTwoBitXorshift) {
  // x ^= x << 13; x ^= x >> 17; x ^= x << 5 from 1: the published sequence.
  uint32_t x = 1;
  x = Xorshift(x);
  EXPECT_EQ(x, 270369u);
  x = Xorshift(x);
  EXPECT_EQ(x, 67634689u);
}

}  // namespace
}  // namespace kelva::strings
