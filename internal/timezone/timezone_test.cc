/*
 * Checks the list-parsing rule, Missing and Notable on small inputs. Then it checks the carried
 * list and archive against the tzdata in KELVA_TZDATA_DIR: the same names, byte order, each zone
 * file's TZ rule, the archive's layout, owners, modes and time stamps, and that bzip2 reads the
 * archive without a word. SourceNames gives the expected names for the data tests.
 */
#include "internal/timezone/timezone.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

namespace kelva::timezone {
namespace {

using Names = std::vector<std::string>;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The zone and link names of the machine's tzdata.zi, the data the list is
// made from.
std::set<std::string> SourceNames() {
  std::set<std::string> names;
  std::istringstream in(ReadFile(std::string(KELVA_TZDATA_DIR) + "/tzdata.zi"));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string kind, a, b;
    f >> kind >> a >> b;
    // A zone line gives its name as the second field; a link line ("L TARGET NAME") gives it as
    // the third.
    if (kind == "Z") names.insert(a);
    if (kind == "L") names.insert(b);
  }
  // The list leaves Factory out; the archive test adds it back.
  names.erase("Factory");
  return names;
}

TEST(ZoneNames, NameRule) {
  // Dropped are "broken-line" (no blank), the empty line and " leading-blank x". Kept are the
  // repeat "Europe/Paris again", "UTC" without its carriage return, and the last line even though
  // it has no line feed.
  EXPECT_EQ(ZoneNames("Europe/Paris CET-1CEST Europe/Paris\nbroken-line\n\nUTC UTC0 UTC\r\n"
                      " leading-blank x\nEurope/Paris again\nAsia/Tokyo JST-9"),
            (Names{"Europe/Paris", "UTC", "Europe/Paris", "Asia/Tokyo"}));
  EXPECT_EQ(ZoneNames(""), Names{});
}

TEST(Missing, CountsDistinctNamesAndListsWhatIsLacking) {
  const int all = CarriedCount();
  // With an empty controller list every carried name is missing, in carried order.
  Comparison empty = Missing("");
  EXPECT_EQ(empty.Count, 0);
  EXPECT_EQ(int(empty.Missing.size()), all);
  EXPECT_EQ(empty.Missing, ZoneNames(CarriedList()));

  // The carried list plus one zone of its own and a repeated line: nothing missing.
  std::string more = std::string(CarriedList()) + "Local/Plant X0 Local/Plant\nUTC UTC0 UTC\n";
  Comparison full = Missing(more);
  // The UTC line repeats a carried name, so only Local/Plant adds to the count.
  EXPECT_EQ(full.Count, all + 1);
  EXPECT_TRUE(full.Missing.empty());

  Comparison short_ = Missing("Europe/Berlin CET-1CEST Europe/Berlin\nEurope/Berlin x\nno-blank\n");
  // Berlin's two lines count once and "no-blank" is ignored, so exactly one carried zone is found.
  EXPECT_EQ(short_.Count, 1);
  EXPECT_EQ(int(short_.Missing.size()), all - 1);
  for (const auto& z : short_.Missing) ASSERT_NE(z, "Europe/Berlin");
}

TEST(Notable, NotableZonesFirstThenTheRest) {
  const Names names{"America/Lima", "Europe/Paris", "Asia/Tashkent"};
  // Tashkent comes before Lima because kNotableZones orders them so; Paris is not notable and
  // follows.
  EXPECT_EQ(Notable(names, 3), (Names{"Asia/Tashkent", "America/Lima", "Europe/Paris"}));
  EXPECT_EQ(Notable(names, 2), (Names{"Asia/Tashkent", "America/Lima"}));
  EXPECT_EQ(Notable({"B", "A", "B"}, 5), (Names{"B", "A"}));
  EXPECT_EQ(Notable(names, 0), Names{});
}

// The list holds every zone and link of the data it was made from, sorted by
// byte order, each with its zone file's TZ rule.
TEST(CarriedList, IsMadeFromTheZoneData) {
  const std::set<std::string> source = SourceNames();
  const Names names = ZoneNames(CarriedList());
  EXPECT_EQ(CarriedCount(), int(source.size()));
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), source);
  // std::string compares characters as unsigned char, so sorted here means byte order.
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_NE(CarriedList().find("\nEurope/Brussels CET-1CEST,M3.5.0,M10.5.0/3 Europe/Brussels\n"),
            std::string_view::npos);
  EXPECT_EQ(CarriedList().back(), '\n');
  std::istringstream lines{std::string(CarriedList())};
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream f(line);
    std::string name, rule, again, extra;
    f >> name >> rule >> again >> extra;
    ASSERT_EQ(name, again) << line;
    ASSERT_TRUE(extra.empty()) << line;
    std::string file = ReadFile(std::string(KELVA_TZDATA_DIR) + "/" + name);
    // The size check keeps the offset in range. For the rule "JST-9", the last 7 bytes must be
    // "\nJST-9\n".
    ASSERT_TRUE(file.size() > rule.size() + 2 &&
                file.compare(file.size() - rule.size() - 2, std::string::npos, "\n" + rule + "\n") == 0)
        << name << " does not end with the rule " << rule;
  }
}

TEST(CarriedArchive, LayoutOwnersModesAndTimes) {
  archive* a = archive_read_new();
  archive_read_support_filter_bzip2(a);
  archive_read_support_format_tar(a);
  ASSERT_EQ(archive_read_open_memory(a, CarriedArchive().data(), CarriedArchive().size()), ARCHIVE_OK);
  ASSERT_EQ(archive_filter_code(a, 0), ARCHIVE_FILTER_BZIP2);
  std::set<std::string> dirs, files, expectDirs{"zoneinfo/"};
  archive_entry* e;
  int r;
  while ((r = archive_read_next_header(a, &e)) == ARCHIVE_OK) {
    const std::string path = archive_entry_pathname(e);
    SCOPED_TRACE(path);
    EXPECT_EQ(archive_entry_uid(e), 0);
    EXPECT_EQ(archive_entry_gid(e), 0);
    EXPECT_EQ(archive_entry_mtime(e), 0);
    ASSERT_EQ(path.rfind("zoneinfo/", 0), 0u);
    if (archive_entry_filetype(e) == AE_IFDIR) {
      EXPECT_EQ(archive_entry_perm(e), 0755);
      dirs.insert(path);
      continue;
    }
    ASSERT_EQ(archive_entry_filetype(e), AE_IFREG);
    EXPECT_EQ(archive_entry_perm(e), 0644);
    char head[5] = {};
    ASSERT_EQ(archive_read_data(a, head, 5), 5);
    EXPECT_EQ(std::string(head, 4), "TZif");
    // The first four bytes are the TZif magic and the fifth is the version; version 1 files carry
    // no TZ rule.
    EXPECT_GE(head[4], '2');
    // Drops the 9 characters of "zoneinfo/".
    const std::string name = path.substr(9);
    files.insert(name);
    // Each slash in a name marks a directory that needs its own entry. Together with the root,
    // these must match the archive's directories exactly.
    for (size_t s = name.find('/'); s != std::string::npos; s = name.find('/', s + 1)) {
      expectDirs.insert("zoneinfo/" + name.substr(0, s) + "/");
    }
  }
  EXPECT_EQ(r, ARCHIVE_EOF) << archive_error_string(a);
  archive_read_free(a);

  std::set<std::string> want = SourceNames();
  want.insert("Factory");
  EXPECT_EQ(files, want);
  EXPECT_EQ(dirs, expectDirs);
}

// A controller unpacks it with bzip2, which warns about bytes after the
// compressed stream (libarchive pads to whole blocks unless told not to).
TEST(CarriedArchive, BzipFindsNoTrailingBytes) {
  char path[] = "/tmp/kelva-tz-XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, CarriedArchive().data(), CarriedArchive().size()), ssize_t(CarriedArchive().size()));
  ::close(fd);
  // bzip2 -t tests the file. stderr is merged, so a warning shows up in said even when the status
  // is 0.
  FILE* p = ::popen(("bzip2 -t " + std::string(path) + " 2>&1").c_str(), "r");
  std::string said;
  char buf[256];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) said.append(buf, n);
  int status = ::pclose(p);
  ::unlink(path);
  EXPECT_EQ(status, 0) << said;
  EXPECT_EQ(said, "");
}

}  // namespace
}  // namespace kelva::timezone
