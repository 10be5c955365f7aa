#include "internal/release/version.h"

#include <gtest/gtest.h>

namespace kelva::release {
namespace {

TEST(CompareTest, SegmentRules) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  const Case cases[] = {
      {"14.33", "14.4", 1},      // numbers, not text
      {"15.0.1", "15.0", 1},     // number against missing: its sign
      {"15.0", "15.0.0", 0},     // missing against 0
      {"15.0", "15.0-beta", 1},  // text sorts below a number
      {"15", "14.33", 1},
      {"14.33.0", "14.33", 0},
      {"14.33", "14.33.-1", 1},  // missing against a negative number
      {"15.0.beta", "15.0", -1},  // text against missing
      {"15.0", "15.0.beta", 1},
      {"1.a", "1.b", -1},         // text against text, byte-wise
      {"1.B", "1.a", -1},
      {"07", "7", 0},             // "07" reads as 7
      {"+7", "7", 0},
      {"-1", "0", -1},
      {" 14.33 ", "14.33", 0},    // trimmed
      {"", "", 0},
      {"", "1", -1},
      {"", "x", 1},               // missing against text
      // Numbers too large for 64 bits are text, and so sort below numbers.
      {"99999999999999999999", "1", -1},
      {"9223372036854775807", "-9223372036854775808", 1},  // compared with <, no overflow
      {"1.", "1", -1},            // an empty segment is text
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(Compare(c.a, c.b), c.want);
    EXPECT_EQ(Compare(c.b, c.a), -c.want);
  }
}

TEST(CompareTest, ParsableAndNewer) {
  EXPECT_TRUE(Parsable("14.33"));
  EXPECT_TRUE(Parsable("15"));
  EXPECT_TRUE(Parsable("15.0/../../x"));  // its first segment is a number
  EXPECT_FALSE(Parsable("dev"));
  EXPECT_FALSE(Parsable(""));
  EXPECT_FALSE(Parsable("  "));
  EXPECT_FALSE(Parsable("v15"));

  EXPECT_TRUE(Newer("14.33", "15"));
  EXPECT_TRUE(Newer("14.33", "14.34"));
  EXPECT_FALSE(Newer("14.33", "14.33.0"));
  EXPECT_FALSE(Newer("14.33", "14.33"));
  EXPECT_FALSE(Newer("14.33", "14.32"));
  EXPECT_FALSE(Newer("dev", "99"));  // a development build is never behind
  EXPECT_FALSE(Newer("14.33", "dev"));
}

TEST(CompareTest, SafeInFileName) {
  EXPECT_TRUE(SafeInFileName("14.34"));
  EXPECT_TRUE(SafeInFileName("15.0rc1"));
  EXPECT_FALSE(SafeInFileName("15.0/../../x"));
  EXPECT_FALSE(SafeInFileName("15.0\\x"));
  EXPECT_FALSE(SafeInFileName("15.0-beta"));
  EXPECT_FALSE(SafeInFileName("x15"));
  EXPECT_FALSE(SafeInFileName(""));
}

}  // namespace
}  // namespace kelva::release
