/*
 * Checks JsonObject output against a real JSON parser. It covers member order, escapes that
 * round-trip, and staying within the limit for long text of every UTF-8 length, invalid bytes and
 * controls. It also covers cutting the last string first, dropping members, and Utf8Prefix on a
 * split euro sign.
 */
#include "runtime/core/json_writer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace kelva::core {
namespace {

TEST(JsonObject, RendersMembersInOrder) {
  EXPECT_EQ(JsonObject().Int("exit", -1).Bool("unchanged", true).Str("valve", "immersion").Finish(),
            R"({"exit":-1,"unchanged":true,"valve":"immersion"})");
  EXPECT_EQ(JsonObject().Finish(), "{}");
}

TEST(JsonObject, EscapesQuotesBackslashesAndControls) {
  const std::string out = JsonObject().Str("m", "a\"b\\c\n\x01").Finish();
  EXPECT_EQ(out, R"({"m":"a\"b\\c\n\u0001"})");
  EXPECT_EQ(nlohmann::json::parse(out)["m"], "a\"b\\c\n\x01");
}

// Whatever the text, the object stays valid JSON within the limit and the
// string is cut between characters.
TEST(JsonObject, StaysValidWithinLimit) {
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"ascii", std::string(500, 'x')},
      {"quotes", std::string(300, '"')},
      {"backslashes", std::string(300, '\\')},
      {"two-byte", [] { std::string s; for (int i = 0; i < 150; ++i) s += "\xC3\xA9"; return s; }()},
      {"three-byte", [] { std::string s; for (int i = 0; i < 100; ++i) s += "\xE2\x82\xAC"; return s; }()},
      {"four-byte", [] { std::string s; for (int i = 0; i < 80; ++i) s += "\xF0\x9F\x8C\xB1"; return s; }()},
      {"invalid bytes", std::string(200, '\xFF')},
      {"controls", std::string(100, '\x02')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out =
        JsonObject().Str("version", "15.0.1").Int("pid", 4242).Str("message", c.text).Finish();
    EXPECT_LE(out.size(), 199u);
    // This bound fails if the message is emptied or cut more than 9 bytes short of the 199-byte
    // limit.
    EXPECT_GE(out.size(), 190u);  // cut close to the limit, not emptied
    const auto parsed = nlohmann::json::parse(out);  // throws when invalid
    EXPECT_EQ(parsed["version"], "15.0.1");
    EXPECT_EQ(parsed["pid"], 4242);
  }
}

TEST(JsonObject, CutsLastStringFirst) {
  const std::string out =
      JsonObject(40).Str("a", "keep me").Str("b", std::string(100, 'z')).Finish();
  const auto parsed = nlohmann::json::parse(out);
  EXPECT_EQ(parsed["a"], "keep me");
  // The fixed part and "keep me" take 22 bytes, so "b" keeps 18 z's and the object fills all 40.
  EXPECT_EQ(out.size(), 40u);
}

TEST(JsonObject, LeavesOutMembersThatCannotFit) {
  // Both members need 29 bytes, more than 20, so "second_member" is dropped and the first remains
  // at 11 bytes.
  const std::string out = JsonObject(20).Int("first", 1).Int("second_member", 2).Finish();
  EXPECT_EQ(out, R"({"first":1})");
}

TEST(Utf8Prefix, NeverEndsInsideACharacter) {
  const std::string euro = "a\xE2\x82\xAC";  // 1 + 3 bytes
  EXPECT_EQ(Utf8Prefix(euro, 4), euro);
  // Cuts at 3, 2 and 1 bytes all fall before the end of the euro sign, so the whole sequence is
  // dropped.
  EXPECT_EQ(Utf8Prefix(euro, 3), "a");
  EXPECT_EQ(Utf8Prefix(euro, 2), "a");
  EXPECT_EQ(Utf8Prefix(euro, 1), "a");
}

}  // namespace
}  // namespace kelva::core
