#include "runtime/process/weekly_reboot.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

namespace kelva::process {
namespace {

// Local time one hour east of UTC, no daylight saving: local Sunday 00:02
// is Saturday 23:02 UTC, so a rule that read UTC would never fire.
class WeeklyRebootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "XYZ-1", 1);
    tzset();
  }
  void TearDown() override {
    unsetenv("TZ");
    tzset();
  }
  // 2026-12-13 is a Sunday.
  static int64_t LocalMs(int day, int hour, int minute, int second) {
    tm t{};
    t.tm_year = 2026 - 1900;
    t.tm_mon = 11;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    t.tm_isdst = 0;
    return int64_t{mktime(&t)} * 1000;
  }
};

TEST_F(WeeklyRebootTest, SundayFromTwoMinutesPastMidnightForThirtySeconds) {
  constexpr int64_t kOld = 3'600'000;
  struct Case {
    int day, hour, minute, second;
    bool due;
  } cases[] = {
      {13, 0, 2, 0, true},   {13, 0, 2, 15, true},  {13, 0, 2, 29, true},
      {13, 0, 2, 30, false}, {13, 0, 1, 59, false}, {13, 1, 2, 15, false},
      {12, 0, 2, 15, false},  // Saturday
      {14, 0, 2, 15, false},  // Monday
      {20, 0, 2, 15, true},   // the next Sunday
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.day << " " << c.hour << ":" << c.minute << ":" << c.second);
    EXPECT_EQ(WeeklyRebootDue(LocalMs(c.day, c.hour, c.minute, c.second) + 500, kOld), c.due);
  }
}

// Past 2038 (a signed 32-bit second ends on 2038-01-19) the rule still
// reads the right local day: 2040-03-04 is a Sunday.
TEST_F(WeeklyRebootTest, SundayPast2038) {
  constexpr int64_t kSunday0002Utc = 2'214'432'130;  // 2040-03-04 00:02:10 UTC
  constexpr int64_t kOld = 3'600'000;
  EXPECT_TRUE(WeeklyRebootDue((kSunday0002Utc - 3600) * 1000, kOld));   // 00:02:10 local
  EXPECT_FALSE(WeeklyRebootDue(kSunday0002Utc * 1000, kOld));           // 01:02:10 local
  EXPECT_FALSE(WeeklyRebootDue((kSunday0002Utc - 3600 + 86400) * 1000, kOld));  // Monday
}

TEST_F(WeeklyRebootTest, NotInTheFirstMinuteOfARun) {
  const int64_t at = LocalMs(13, 0, 2, 15);
  EXPECT_FALSE(WeeklyRebootDue(at, 0));
  EXPECT_FALSE(WeeklyRebootDue(at, kMinRunAgeMs));
  EXPECT_TRUE(WeeklyRebootDue(at, kMinRunAgeMs + 1));
}

}  // namespace
}  // namespace kelva::process
