#include "runtime/strings/strings.h"

#include <gtest/gtest.h>

#include <string_view>

namespace kelva::strings {
namespace {

TEST(StringsTest, TextsReadBackAfterStartUp) {
  EXPECT_STREQ(Text(kTestDbPath), "/var/www/KELVA/test.db");
  EXPECT_STREQ(Text(kRetainResetWord), "rz");
  EXPECT_STREQ(Text(kRebootLineFormat), "reboot %Y-%m-%d %H:%M:%S\n");
}

TEST(StringsTest, CreationStatementsComeFromTheSchemaSource) {
  // Generated from schema/*.sql: each line keeps its line end.
  const std::string_view audit = Text(kSqlCreateAuditEvent);
  EXPECT_TRUE(audit.starts_with("CREATE TABLE IF NOT EXISTS AuditEvent (\n  Id INTEGER PRIMARY KEY,\n"))
      << audit;
  EXPECT_TRUE(audit.ends_with("  Details TEXT\n);\n")) << audit;
  EXPECT_STREQ(
      Text(kSqlCreateRuntimeSetting),
      "CREATE TABLE IF NOT EXISTS RuntimeSetting (\n  Key TEXT PRIMARY KEY NOT NULL,\n  Value TEXT\n);\n");
  // Texts after the schema's entries are still where their ids say.
  EXPECT_STREQ(Text(kSqlCommit), "COMMIT");
  EXPECT_STREQ(Text(kKeyQueueVentilation), "queue_ventilation");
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
