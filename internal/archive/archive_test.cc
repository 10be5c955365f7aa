/*
 * Tests for the package reader: Inspect, ReadEntries and Writer are fed tar streams built in
 * memory with TarBuilder and then gzipped, plus fixtures read from testdata. Most tests compare
 * the exact refusal text from InspectError with the messages archive.h promises, so a change in
 * wording or in the order of checks fails here. The cases cover ustar, pax and GNU name
 * extensions, damaged gzip and tar streams, entry types, the path and size rules, manifest
 * matching and version lookup. The writer test requires two builds to be byte-identical and
 * Inspect to accept what the writer produced.
 */
#include "internal/archive/archive.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "internal/archive/testing/testutil.h"
#include "internal/archive/writer.h"
#include "internal/base/crypto.h"

namespace kelva::archive {
namespace {

using testing::ConfigPhp;
using testing::Gzip;
using testing::ManifestFor;
using testing::Package;
using testing::TarBuilder;

// Reads a file under testdata, relative to the working directory. A missing file fails the current
// test through EXPECT_TRUE but still returns an empty string, so the caller's own checks fail as
// well.
std::string ReadFixture(const std::string& name) {
  std::ifstream in("testdata/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  EXPECT_TRUE(in) << "missing fixture " << name;
  return s.str();
}

// Turns acceptance into the marker "<accepted>", so success and every refusal can be compared as a
// single string.
std::string InspectError(std::string_view package) {
  auto got = Inspect(package);
  if (got.ok()) return "<accepted>";
  return got.error().message();
}

// A tar holding `entries` then a manifest listing `listed` (path → content).
std::string WithManifest(TarBuilder t, const std::map<std::string, std::string>& listed) {
  // The manifest goes in as the last entry, after whatever t already holds; Inspect finds it by
  // path, not by position.
  t.File("MANIFEST.sha256", ManifestFor(listed));
  return Gzip(t.Bytes());
}

// partials/MANIFEST.sha256 shows that only the top-level name counts as the manifest; a nested
// file with that name is listed and digested like any other.
const std::map<std::string, std::string> kFiles = {
    {"config.php", ConfigPhp("14.33")},
    {"AboutPage.php", "<?php echo KELVA_UI_VERSION;"},
    {"assets/app.css", "body{}"},
    {"partials/MANIFEST.sha256", "an ordinary file"},
};

TEST(InspectTest, AcceptsAPackageAndDigestsEveryFile) {
  TarBuilder t;
  t.Dir("assets/").Dir("partials/");
  for (const auto& [path, data] : kFiles) t.File(path, data);
  auto info = Inspect(WithManifest(t, kFiles));
  ASSERT_TRUE(info.ok()) << info.error().message();
  EXPECT_EQ(info->Version, "14.33");
  std::map<std::string, std::string> want;
  // Directories add nothing to Files; only the four regular files appear, each with the SHA-256 of
  // its content.
  for (const auto& [path, data] : kFiles) want[path] = base::Sha256Hex(data);
  EXPECT_EQ(info->Files, want);
}

TEST(InspectTest, NamesAreCleanedAndExtensionsApplied) {
  const std::string deep = std::string(120, 'd') + "/page.php";   // too long for the name field
  const std::string prefixed = std::string(90, 'p') + "/x.php";   // fits with the ustar prefix
  // This name has no slash to split at, so the ustar prefix field cannot hold it; it has to arrive
  // through a GNU long-name entry.
  const std::string gnu = std::string(150, 'g') + ".php";
  std::map<std::string, std::string> listed = {{"config.php", ConfigPhp("1")},
                                               {"assets/app.js", "js"},
                                               {deep, "deep"},
                                               {prefixed, "prefixed"},
                                               {gnu, "gnu"},
                                               {"old.php", "v7 flag"}};
  TarBuilder t;
  // The leading ./ is dropped and assets/../assets//app.js cleans to assets/app.js; both must
  // equal the listed names.
  t.File("./config.php", listed["config.php"]).File("assets/../assets//app.js", "js");
  // The pax path record replaces the header's own name, and the fractional mtime record must not
  // stop the entry from being read.
  t.Pax('x', {{"path", deep}, {"mtime", "1.5"}}).File("ignored-short-name", "deep");
  // A raw header with a 90-byte prefix field: x.php joins the prefix to form ppp.../x.php, and its
  // 8 data bytes plus 504 zero bytes fill one 512-byte block.
  t.Raw(testing::Header("x.php", '0', 8, std::string(90, 'p')) + "prefixed" + std::string(504, '\0'));
  // The GNU long name replaces the header's name, so "truncated" never appears as a path.
  t.GnuLongName(gnu).File("truncated", "gnu");
  // A NUL type flag, the old v7 form of a regular file, has to be accepted like '0'.
  t.File("old.php", "v7 flag", '\0');
  auto info = Inspect(WithManifest(t, listed));
  ASSERT_TRUE(info.ok()) << info.error().message();
  EXPECT_EQ(info->Version, "1");
  std::vector<std::string> paths;
  for (const auto& [path, digest] : info->Files) paths.push_back(path);
  std::vector<std::string> want;
  for (const auto& [path, data] : listed) want.push_back(path);
  // Both maps iterate in sorted key order, so equal lists mean every stored name cleaned to
  // exactly its listed path.
  EXPECT_EQ(paths, want);
}

TEST(InspectTest, PackagesWrittenByGnuTar) {
  auto info = Inspect(ReadFixture("gnu-dot-names.tar.gz"));
  ASSERT_TRUE(info.ok()) << info.error().message();
  EXPECT_EQ(info->Version, "14.33");
  EXPECT_EQ(info->Files.size(), 5u);
  EXPECT_TRUE(info->Files.count("assets/app.css"));
  EXPECT_TRUE(info->Files.count("partials/MANIFEST.sha256"));
  EXPECT_TRUE(info->Files.count(
      "partials/deeply/nested/directory/names/that/go/past/the/old/limit/and-a-file-name-long-enough-for-it.php"));

  auto pax = Inspect(ReadFixture("gnu-pax.tar.gz"));
  ASSERT_TRUE(pax.ok()) << pax.error().message();
  EXPECT_EQ(pax->Files, info->Files);

  // GNU tar's root entry ./ cleans to nothing and is refused as escaping, under its stored name.
  EXPECT_EQ(InspectError(ReadFixture("gnu-root-entry.tar.gz")), "./: archive path escapes the KELVA directory");
  EXPECT_EQ(InspectError(ReadFixture("pax-global-header.tar.gz")), "pax_global_header: unsupported archive entry");
}

TEST(InspectTest, RefusesNonGzipInput) {
  const std::string tar = TarBuilder().File("MANIFEST.sha256", "x").Bytes();
  std::string bad_method = Gzip(tar);
  // Byte 2 of a gzip header is the compression method; only 8, deflate, is accepted.
  bad_method[2] = 7;
  std::string reserved_flag = Gzip(tar);
  // 0x20 sets one of the three reserved flag bits, which the header check refuses.
  reserved_flag[3] = '\x20';
  struct Case {
    const char* name;
    std::string bytes, error;
  };
  // A wrong magic byte counts as invalid even in short input, while a correct magic shorter than
  // the 10-byte header counts as truncated; empty input is therefore truncated, not invalid.
  const Case cases[] = {
      {"empty", "", "package is not a gzip archive: gzip: header is truncated"},
      {"uncompressed tar", tar, "package is not a gzip archive: gzip: invalid header"},
      {"magic only", "\x1f\x8b", "package is not a gzip archive: gzip: header is truncated"},
      {"bad method", bad_method, "package is not a gzip archive: gzip: invalid header"},
      {"reserved flag", reserved_flag, "package is not a gzip archive: gzip: invalid header"},
      {"text", "hello world", "package is not a gzip archive: gzip: invalid header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(InspectError(c.bytes), c.error);
  }
}

// An empty tar, a gzip of no bytes at all and a tar holding only a directory all get past gzip and
// tar reading and stop at the manifest check.
TEST(InspectTest, EmptyArchivesHaveNoManifest) {
  EXPECT_EQ(InspectError(Gzip(TarBuilder().Bytes())), "package has no MANIFEST.sha256");
  EXPECT_EQ(InspectError(Gzip("")), "package has no MANIFEST.sha256");
  EXPECT_EQ(InspectError(Gzip(TarBuilder().Dir("assets/").Bytes())), "package has no MANIFEST.sha256");
}

TEST(InspectTest, DamagedStreamsFailWithTheReadersError) {
  std::string random;
  std::uint32_t x = 12345;
  // A linear congruential generator with a fixed seed keeps the bytes repeatable while they resist
  // compression, so the stream stays long enough to corrupt bytes 100 to 199 and to cut it in
  // half.
  for (int i = 0; i < 20000; ++i) random += static_cast<char>((x = x * 1103515245 + 12345) >> 24);
  const std::string good = Package({{"config.php", ConfigPhp("1")}, {"blob.bin", random}});
  ASSERT_EQ(InspectError(good), "<accepted>");

  std::string corrupt = good;
  for (std::size_t i = 100; i < 200; ++i) corrupt[i] = static_cast<char>(~corrupt[i]);
  // libarchive's own words, not behind the gzip prefix: the header was good.
  EXPECT_EQ(InspectError(corrupt), "gzip decompression failed");
  // Cutting the stream in half stops it inside the deflate data, after a valid header.
  EXPECT_EQ(InspectError(good.substr(0, good.size() / 2)), "truncated gzip input");

  std::string tar = TarBuilder().File("config.php", "x").Bytes();
  tar[0] = 'C';  // the checksum no longer matches
  EXPECT_EQ(InspectError(Gzip(tar)), "tar: invalid header");
  // 300 bytes end inside the first 512-byte header block.
  EXPECT_EQ(InspectError(Gzip(TarBuilder().File("config.php", "x").Bytes().substr(0, 300))),
            "tar: unexpected end of archive");
}

TEST(InspectTest, RefusalsWhileWalkingTheArchive) {
  const std::string m = "MANIFEST.sha256";
  struct Case {
    const char* name;
    TarBuilder tar;
    std::string error;
    bool last = false;  // the archive ends right after it
  };
  // Path and type faults name the entry as stored (./, a\\b), while database, size and duplicate
  // faults name its cleaned path (test.db from ./test.db). The database case with size -1 shows
  // that the database check runs before the size check. A size equal to kMaxFileSize passes the
  // size check and fails only as a short read.
  const Case cases[] = {
      {"root entry", TarBuilder().Dir("./"), "./: archive path escapes the KELVA directory"},
      {"dot", TarBuilder().File(".", "x"), ".: archive path escapes the KELVA directory"},
      {"parent", TarBuilder().File("../x", "x"), "../x: archive path escapes the KELVA directory"},
      {"parent directory", TarBuilder().Dir("a/../../d/"), "a/../../d/: archive path escapes the KELVA directory"},
      {"absolute", TarBuilder().File("/x", "x"), "/x: archive path is not relative"},
      {"backslash", TarBuilder().File("a\\b", "x"), "a\\b: archive path is not relative"},
      {"absolute by pax", TarBuilder().Pax('x', {{"path", "/etc/passwd"}}).File("ok", "x"),
       "/etc/passwd: archive path is not relative"},
      {"database", TarBuilder().File("assets/x/Log.db-wal", "x"), "assets/x/Log.db-wal: archive must not contain databases"},
      {"database before size", TarBuilder().Bare("./test.db", '0', -1), "test.db: archive must not contain databases"},
      {"too big", TarBuilder().Bare("./big.js", '0', kMaxFileSize + 1), "big.js: unexpected size"},
      {"negative", TarBuilder().Bare("neg.js", '0', -5), "neg.js: unexpected size"},
      {"negative by pax", TarBuilder().Pax('x', {{"size", "-1"}}).File("neg.js", ""), "neg.js: unexpected size"},
      {"limit itself is read", TarBuilder().Bare("big.js", '0', kMaxFileSize), "big.js: short read", true},
      {"short", TarBuilder().Bare("./a/short.php", '0', 10), "a/short.php: short read", true},
      {"duplicate", TarBuilder().File("config.php", "1").File("assets/../config.php", "2"),
       "config.php: duplicate archive entry"},
      {"hard link", TarBuilder().Bare("hard", '1', 0), "hard: unsupported archive entry"},
      {"symlink", TarBuilder().Bare("assets/", '2', 0), "assets/: unsupported archive entry"},
      {"char device", TarBuilder().Bare("tty", '3', 0), "tty: unsupported archive entry"},
      {"block device", TarBuilder().Bare("sda", '4', 0), "sda: unsupported archive entry"},
      {"fifo", TarBuilder().Bare("fifo", '6', 0), "fifo: unsupported archive entry"},
      {"contiguous", TarBuilder().File("fast.bin", "x", '7'), "fast.bin: unsupported archive entry"},
      {"pax global", TarBuilder().Pax('g', {{"comment", "x"}}, "pax_global_header"),
       "pax_global_header: unsupported archive entry"},
      {"gnu sparse", TarBuilder().File("sparse", "x", 'S'), "sparse: unsupported archive entry"},
      {"unknown", TarBuilder().File("odd", "x", 'Z'), "odd: unsupported archive entry"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TarBuilder t = c.tar;
    // Unless a case is marked last, a valid manifest and config.php follow its entry, so any
    // refusal must come from that entry. Cases marked last end the archive right there, so the
    // declared size runs past the data.
    if (!c.last) t.File(m, ManifestFor({{"config.php", ConfigPhp("1")}})).File("config.php", ConfigPhp("1"));
    EXPECT_EQ(InspectError(Gzip(c.last ? t.Unterminated() : t.Bytes())), c.error);
  }
}

TEST(InspectTest, ManifestChecks) {
  const std::map<std::string, std::string> files = {{"config.php", ConfigPhp("1")}, {"b.js", "b"}};
  auto tar_of = [&](const std::string& manifest) {
    TarBuilder t;
    for (const auto& [path, data] : files) t.File(path, data);
    return Gzip(t.File("MANIFEST.sha256", manifest).Bytes());
  };
  std::string upper = ManifestFor(files);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Upper-cases the whole manifest and then restores both paths, so only the digits change case.
  // b.js sorts before config.php, so it is the first file compared and the one named.
  upper = upper.replace(upper.find("B.JS"), 4, "b.js").replace(upper.find("CONFIG.PHP"), 10, "config.php");
  std::string wrong = ManifestFor({{"config.php", ConfigPhp("1")}, {"b.js", "changed"}});
  std::string crlf;
  // Each LF becomes CR LF followed by a blank CR LF line, which tests the CR LF rule and the
  // blank-line rule together.
  for (char c : ManifestFor(files)) crlf += c == '\n' ? std::string("\r\n\r\n") : std::string(1, c);

  struct Case {
    const char* name;
    std::string manifest, error;
  };
  // Extra and missing entries fail on count alone, before any digest is compared. The unlisted
  // case keeps the count equal by listing c.js instead of b.js, so it fails at b.js's digest. A
  // path refused in the manifest gives the path rule's message with no path before it.
  const Case cases[] = {
      {"crlf and blank lines", crlf, "<accepted>"},
      {"extra entry", ManifestFor({{"config.php", ConfigPhp("1")}, {"b.js", "b"}, {"gone.js", ""}}),
       "manifest does not match the archive"},
      {"missing entry", ManifestFor({{"config.php", ConfigPhp("1")}}), "manifest does not match the archive"},
      {"unlisted file", ManifestFor({{"config.php", ConfigPhp("1")}, {"c.js", "b"}}),
       "b.js: hash does not match the manifest"},
      {"upper-case digits", upper, "b.js: hash does not match the manifest"},
      {"wrong digest", wrong, "b.js: hash does not match the manifest"},
      {"star form", std::string(64, 'a') + " *b.js\n", "manifest line is not a sha256 sum"},
      {"escaping path", std::string(64, 'a') + "  ../b.js\n", "archive path escapes the KELVA directory"},
      {"empty", "\n", "manifest is empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(InspectError(tar_of(c.manifest)), c.error);
  }
}

TEST(InspectTest, VersionFromThePackagesPages) {
  // index.php alone, or config.php only under assets/, yields no version: only the top-level
  // config.php and AboutPage.php are read.
  EXPECT_EQ(InspectError(Package({{"index.php", "<?php"}})), "no UI version in AboutPage.php");
  EXPECT_EQ(InspectError(Package({{"assets/config.php", ConfigPhp("1")}})), "no UI version in AboutPage.php");
  // config.php holds no version here, so the V. 14.2b in the AboutPage.php heading is used.
  auto info = Inspect(Package({{"config.php", "<?php // none"},
                               {"AboutPage.php", "<h1>KELVA Controller Software V. 14.2b</h1>"}}));
  ASSERT_TRUE(info.ok()) << info.error().message();
  EXPECT_EQ(info->Version, "14.2b");
}

TEST(ReadEntriesTest, ListsEntriesInArchiveOrder) {
  TarBuilder t;
  // A raw header with mode 0755 and an empty prefix; the two data bytes "ok" are padded with 510
  // zero bytes to one 512-byte block.
  t.Dir("./assets/").File("./assets/app.js", "js").Raw(testing::Header("run.sh", '0', 2, "", 0755) + "ok" +
                                                         std::string(510, '\0'));
  auto entries = ReadEntries(Gzip(t.Bytes()));
  ASSERT_TRUE(entries.ok()) << entries.error().message();
  ASSERT_EQ(entries->size(), 3u);
  EXPECT_EQ((*entries)[0].kind, Entry::Kind::kDirectory);
  EXPECT_EQ((*entries)[0].path, "assets");
  EXPECT_EQ((*entries)[0].name, "./assets/");
  EXPECT_EQ((*entries)[0].mode, 0755u);
  EXPECT_EQ((*entries)[1].kind, Entry::Kind::kFile);
  EXPECT_EQ((*entries)[1].path, "assets/app.js");
  EXPECT_EQ((*entries)[1].data, "js");
  EXPECT_EQ((*entries)[1].mode, 0644u);
  EXPECT_EQ((*entries)[2].mode, 0755u);
  EXPECT_EQ((*entries)[2].data, "ok");
}

TEST(WriterTest, WritesReproduciblePackagesThatInspectAccepts) {
  auto write = [] {
    Writer w;
    EXPECT_FALSE(w.AddDirectory("assets"));
    EXPECT_FALSE(w.AddFile("assets/" + std::string(150, 'n') + ".css", "css"));
    EXPECT_FALSE(w.AddFile("config.php", ConfigPhp("14.33")));
    EXPECT_FALSE(w.AddFile("MANIFEST.sha256", ManifestFor({{"assets/" + std::string(150, 'n') + ".css", "css"},
                                                           {"config.php", ConfigPhp("14.33")}})));
    auto bytes = w.Finish();
    EXPECT_TRUE(bytes.ok()) << bytes.error().message();
    return bytes.ok() ? *bytes : std::string();
  };
  const std::string first = write();
  // Two independent writes of the same content must produce identical bytes.
  EXPECT_EQ(first, write());
  ASSERT_GT(first.size(), 10u);
  // Bytes 4 to 7 of a gzip header hold the modification time; it must be zero for the output to be
  // reproducible.
  EXPECT_EQ(first.substr(4, 4), std::string(4, '\0')) << "gzip time stamp";
  // The stream ends with its own trailer: ISIZE, the tar's length, nothing after it.
  const std::string isize = first.substr(first.size() - 4);
  // The tar here is never empty, so its ISIZE cannot be zero; a zero tail would therefore mean
  // padding after the trailer.
  EXPECT_NE(isize, std::string(4, '\0')) << "zero padding after the gzip stream";

  auto info = Inspect(first);
  ASSERT_TRUE(info.ok()) << info.error().message();
  // Only the two non-manifest files are counted; the directory and the manifest are not in Files.
  EXPECT_EQ(info->Files.size(), 2u);
  auto entries = ReadEntries(first);
  ASSERT_TRUE(entries.ok());
  // ReadEntries returns all four entries in the order they were written, manifest last.
  ASSERT_EQ(entries->size(), 4u);
  // The writer stores a directory's name with a trailing slash and mode 0755.
  EXPECT_EQ((*entries)[0].name, "assets/");
  EXPECT_EQ((*entries)[0].mode, 0755u);
  EXPECT_EQ((*entries)[2].mode, 0644u);
  EXPECT_EQ((*entries)[3].path, "MANIFEST.sha256");
}

}  // namespace
}  // namespace kelva::archive
