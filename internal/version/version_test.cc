/*
 * Table tests for FromPHP and FromRuntime. Each case names the rule it shows. They cover the
 * search order (config define, page define, banner), leftmost matches, raw bytes, near misses that
 * must yield "", and the window-end rule for runtime markers.
 */
#include "internal/version/version.h"

#include <gtest/gtest.h>

#include <string>

namespace kelva::version {
namespace {

// One FromPHP case: the text passed as config.php, the text passed as AboutPage.php, and the
// expected version.
struct Case {
  const char* name;
  std::string config;
  std::string about;
  std::string want;
};

TEST(FromPHPTest, ReadsTheFirstVersionInOrder) {
  // The white-space cases follow RE2's \s, which covers space, tab, newline, carriage return and
  // form feed but not vertical tab, as the vertical-tab case shows.
  const Case cases[] = {
      {"config define", "<?php\ndefine('KELVA_UI_VERSION', '14.33');\n", "", "14.33"},
      {"free white space", "define \t(\n 'KELVA_UI_VERSION'\r\n,\f'14.33-rc1' \n)", "", "14.33-rc1"},
      {"config wins over page", "define('KELVA_UI_VERSION','15.0')",
       "define('KELVA_UI_VERSION','14.0') KELVA Controller Software V.13.1", "15.0"},
      {"page define when config has none", "<?php // nothing", "define('KELVA_UI_VERSION','14.1')", "14.1"},
      {"page define wins over banner", "", "KELVA Controller Software V.13.1 define('KELVA_UI_VERSION','14.1')",
       "14.1"},
      {"banner with one space", "<?php define('OTHER','1');", "<h1>KELVA Controller Software V. 14.2b</h1>",
       "14.2b"},
      {"banner without space", "", "KELVA Controller Software V.14.2.1x</p>", "14.2.1x"},
      {"leftmost banner", "", "KELVA Controller Software V.1 KELVA Controller Software V.2", "1"},
      {"leftmost define", "define('KELVA_UI_VERSION','1') define('KELVA_UI_VERSION','2')", "", "1"},
      {"raw bytes kept", "define('KELVA_UI_VERSION','14\xff\xfe')", "", "14\xff\xfe"},
      // Near misses: none of these is a definition or banner.
      {"double quotes", "define(\"KELVA_UI_VERSION\", \"14.33\")", "", ""},
      {"empty version", "define('KELVA_UI_VERSION', '')", "", ""},
      {"other constant", "define('KELVA_VERSION', '14.33')", "", ""},
      {"banner version must start with a digit", "", "KELVA Controller Software V.x14", ""},
      {"banner needs the dot", "", "KELVA Controller Software V 14.2", ""},
      {"banner case", "", "kelva controller software V.14.2", ""},
      {"vertical tab is not white space", "define('KELVA_UI_VERSION',\v'14.33')", "", ""},
      {"banner only counts on the version page", "KELVA Controller Software V.14.2", "", ""},
      {"both empty", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FromPHP(c.config, c.about), c.want);
  }
}

}  // namespace
}  // namespace kelva::version

namespace kelva::version {
namespace {

// The bytes are std::string literals ("..."s), so embedded zero bytes stay in the input; a plain
// char pointer would end at the first zero.
TEST(FromRuntimeTest, FirstMarkerAndTheWindowEndRule) {
  using namespace std::string_literals;
  // When complete is false a version is taken only if some byte follows it inside the window, such
  // as the zero that ends the marker. A marker not followed by a digit is skipped, and the search
  // goes on to the next one.
  const struct {
    const char* name;
    std::string bytes;
    bool complete;
    std::string want;
  } cases[] = {
      {"marker ended by a zero byte", "\x7f" "ELF..PLC_VER=15.0.1\0..."s, true, "15.0.1"},
      {"first of two", "PLC_VER=15.0.1\0PLC_VER=16.0\0"s, true, "15.0.1"},
      {"no digit after the marker", "PLC_VER=x PLC_VER=2a\0"s, true, "2a"},
      {"none", "PLC_VERSION=1"s, true, ""},
      {"match at the end of a whole file", "xxPLC_VER=15.0.1"s, true, "15.0.1"},
      {"match cut by the read window", "xxPLC_VER=15.0"s, false, ""},
      {"window holds the marker's end", "xxPLC_VER=15.0.1\0"s, false, "15.0.1"},
      {"bytes that are not text", "\xff\xfe" "PLC_VER=9.1\xff"s, false, "9.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FromRuntime(c.bytes, c.complete), c.want);
  }
}

}  // namespace
}  // namespace kelva::version
