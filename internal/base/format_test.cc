#include "internal/base/format.h"

#include <gtest/gtest.h>

namespace kelva::base {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(QuoteTest, EscapesLikeGo) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"tar -C /var/www/KELVA -xzf /tmp/x", R"("tar -C /var/www/KELVA -xzf /tmp/x")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"a\\b", R"("a\\b")"},
      {"l1\nl2\t\r", R"("l1\nl2\t\r")"},
      {std::string("\x01\x7f", 2), R"("\x01\x7f")"},
      {std::string("nul\0", 4), R"("nul\x00")"},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"\xff\xfe", R"("\xff\xfe")"},
      {"\xC2\x85", R"("\u0085")"},
      {"\xEF\xBB\xBF", R"("\ufeff")"},
      {"\xC0\xAF", R"("\xc0\xaf")"},  // over-long form is invalid
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

TEST(FormatDurationTest, PrintsLikeGo) {
  struct Case {
    nanoseconds in;
    std::string want;
  } cases[] = {
      {nanoseconds(0), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(1500), "1.5\xC2\xB5s"},
      {milliseconds(300), "300ms"},
      {milliseconds(1500), "1.5s"},
      {seconds(10), "10s"},
      {seconds(30), "30s"},
      {minutes(2), "2m0s"},
      {minutes(10), "10m0s"},
      {hours(1), "1h0m0s"},
      {hours(1) + minutes(2) + milliseconds(3500), "1h2m3.5s"},
      {-seconds(5), "-5s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatDuration(c.in), c.want);
  }
}

TEST(TextTest, TrimFieldsLower) {
  EXPECT_EQ(TrimSpace("  \t a b \r\n"), "a b");
  EXPECT_EQ(TrimSpace(" \n "), "");
  EXPECT_EQ(Fields("  Filesystem 1K-blocks\tUsed  "), (std::vector<std::string>{"Filesystem", "1K-blocks", "Used"}));
  EXPECT_TRUE(Fields(" \t").empty());
  EXPECT_EQ(ToLower("Controller-1.LOCAL"), "controller-1.local");
  EXPECT_EQ(Hex(std::string("\x00\xff\x10", 3)), "00ff10");
}

}  // namespace
}  // namespace kelva::base
