/*
 * Table tests for cleanRel, isDataFile and parseManifest. They pin both the accepted outputs and
 * the exact error texts, so a reworded message fails them.
 */
#include <gtest/gtest.h>

#include "internal/archive/archive.h"

namespace kelva::archive {
namespace {

// The exact cleanRel error texts; the manifest tests expect them passed through parseManifest
// unchanged.
constexpr char kNotRelative[] = "archive path is not relative";
constexpr char kEscapes[] = "archive path escapes the KELVA directory";

TEST(CleanRelTest, CleansOrRefuses) {
  struct Case {
    std::string name, want, error;
  };
  // An empty error marks a case that must clean to want. "./" alone is refused as not relative
  // because stripping its "./" leaves an empty name.
  const Case cases[] = {
      {"config.php", "config.php", ""},
      {"./config.php", "config.php", ""},
      {"assets//app.css", "assets/app.css", ""},
      {"assets/./app.css", "assets/app.css", ""},
      {"assets/../config.php", "config.php", ""},
      {"a/b/../../c", "c", ""},
      {"partials/", "partials", ""},
      {"././x", "x", ""},  // only one "./" is dropped; the second is a "." element
      {".x", ".x", ""},
      {"..x/y", "..x/y", ""},
      {"", "", kNotRelative},
      {"./", "", kNotRelative},
      {"/x", "", kNotRelative},
      {"a\\b", "", kNotRelative},
      {".", "", kEscapes},
      {"..", "", kEscapes},
      {"../x", "", kEscapes},
      {"a/../../x", "", kEscapes},
      {"a/..", "", kEscapes},
      {"./..", "", kEscapes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("name: " + c.name);
    auto got = cleanRel(c.name);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      // Printing *got shows the path that was unexpectedly accepted.
      ASSERT_FALSE(got.ok()) << *got;
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

TEST(IsDataFileTest, BaseNameRule) {
  // Only the base name is read. "x/Test.Db/" counts once its trailing slash is dropped, while
  // "test.db/readme" does not, because its base name is "readme".
  for (const char* yes : {"test.db", "log.db", "LOG.DB", "log.db-journal", "a/b/log.db-wal", "test.db.bak",
                          "x/Test.Db/", ".db"}) {
    EXPECT_TRUE(isDataFile(yes)) << yes;
  }
  for (const char* no : {"db.php", "mydb.txt", "test.db/readme", "", "/", "a.dbx", "db", "test_db"}) {
    EXPECT_FALSE(isDataFile(no)) << no;
  }
}

TEST(ParseManifestTest, ReadsSumLines) {
  // b mixes upper-case hex with digits to show that the digest is stored exactly as written.
  const std::string a(64, 'a'), b = std::string(32, 'B') + std::string(32, '0');
  // The CRLF endings, the leading empty line, the whitespace-only line and the trailing blank
  // lines are all skipped, and "./config.php" is stored as "config.php".
  auto got = parseManifest("\r\n" + a + "  ./config.php\r\n   \t\n" + b + "  assets/app.css\n\n");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, (std::map<std::string, std::string>{{"config.php", a}, {"assets/app.css", b}}));

  // The path is taken unchanged after the two spaces: a third space belongs to it.
  got = parseManifest(a + "   x");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->begin()->first, " x");
}

TEST(ParseManifestTest, Refusals) {
  const std::string a(64, 'a');
  struct Case {
    std::string text, error;
  };
  // Each case trips one check. A single space, a "*" marker, 65 or 63 digits, a non-hex "g" or a
  // leading space all break the 64-character digest. An empty path reaches cleanRel, and "x" with
  // "./x" clean to the same key.
  const Case cases[] = {
      {a + " config.php", "manifest line is not a sha256 sum"},
      {a + " *config.php", "manifest line is not a sha256 sum"},
      {a + "a  config.php", "manifest line is not a sha256 sum"},
      {std::string(63, 'a') + "  config.php", "manifest line is not a sha256 sum"},
      {std::string(63, 'a') + "g  config.php", "manifest line is not a sha256 sum"},
      {" " + a + "  config.php", "manifest line is not a sha256 sum"},
      {"config.php", "manifest line is not a sha256 sum"},
      {a + "  /etc/passwd", kNotRelative},
      {a + "  ", kNotRelative},
      {a + "  ../x", kEscapes},
      {a + "  x\n" + a + "  ./x", "x: duplicate manifest entry"},
      {"", "manifest is empty"},
      {"\r\n \n\t\n", "manifest is empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("manifest: " + c.text);
    auto got = parseManifest(c.text);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), c.error);
  }
}

}  // namespace
}  // namespace kelva::archive
