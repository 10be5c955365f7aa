/*
 * Table-driven checks that the helpers match Go's output. They cover Quote escapes,
 * FormatDuration's choice of units, trimming, field splitting, lowercasing and hex. They also
 * check that ValidUTF8 replaces each bad byte and that IsValidUTF8 agrees with it, and that
 * BlankControls blanks only control characters.
 */
#include "internal/base/format.h"

#include <gtest/gtest.h>

namespace kelva::base {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// The cases cover every escape family: quote and backslash, named controls, other C0 and DEL, NUL,
// invalid bytes, C1 and BOM runes, and kept UTF-8.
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

// 1500 ns exercises the µs fraction, and 1h2m3.5s checks that fractional seconds survive after
// hours and minutes.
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

TEST(ControllerTextTest, InvalidBytesBecomeReplacementCharacters) {
  constexpr char kRepl[] = "\xEF\xBF\xBD";
  struct Case {
    const char* name;
    std::string in, want;
  } cases[] = {
      {"ascii", "14.33", "14.33"},
      {"valid multibyte", "caf\xC3\xA9 \xE2\x84\xA2 \xF0\x9F\x8C\xB1", "caf\xC3\xA9 \xE2\x84\xA2 \xF0\x9F\x8C\xB1"},
      {"latin-1 byte", "14.3\xE9", std::string("14.3") + kRepl},
      {"each bad byte", "\xFF\xFE", std::string(kRepl) + kRepl},
      {"over-long form", "\xC0\xAF", std::string(kRepl) + kRepl},
      {"surrogate", "\xED\xA0\x80", std::string(kRepl) + kRepl + kRepl},
      {"cut sequence at the end", "ok\xE2\x84", std::string("ok") + kRepl + kRepl},
      {"nul is valid", std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ValidUTF8(c.in), c.want);
    // IsValidUTF8 must be true exactly when ValidUTF8 leaves the input unchanged, and ValidUTF8's
    // output must always be valid.
    EXPECT_EQ(IsValidUTF8(c.in), c.in == c.want);
    EXPECT_TRUE(IsValidUTF8(ValidUTF8(c.in)));
  }
}

TEST(ControllerTextTest, ControlCharactersBecomeBlanks) {
  struct Case {
    const char* name;
    std::string in, want;
  } cases[] = {
      {"plain", "tar: write error", "tar: write error"},
      {"tab stays", "a\tb", "a\tb"},
      {"line breaks", "x\nFINDING ok\r\n", "x FINDING ok  "},
      {"escape and delete", "\x1b[2J\x7f", " [2J "},
      {"C1 next line", "a\xC2\x85" "b", "a b"},
      {"non-ascii kept", "caf\xC3\xA9 \xE9", "caf\xC3\xA9 \xE9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BlankControls(c.in), c.want);
  }
}

}  // namespace
}  // namespace kelva::base
