/*
 * Tests writeZip and writeFileAtomic in a per-process temporary folder. One round trip through
 * libarchive's reader checks entry names and order, contents, times, format, size and permissions.
 * One run of failing writes checks that no temporary file is left behind, and that an existing
 * target keeps its contents until a later write succeeds.
 */
#include "internal/configure/zip.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace kelva::configure {
namespace {

namespace fs = std::filesystem;

struct Entry {
  // format is the reader's format name taken right after each header, so it reflects that entry.
  std::string name, data, format;
  time_t mtime;
};

std::vector<Entry> ReadZip(const std::string& path) {
  std::vector<Entry> out;
  struct archive* a = archive_read_new();
  archive_read_support_format_zip(a);
  // An archive that cannot be opened fails the test and yields no entries.
  if (archive_read_open_filename(a, path.c_str(), 4096) != ARCHIVE_OK) {
    ADD_FAILURE() << archive_error_string(a);
    archive_read_free(a);
    return out;
  }
  struct archive_entry* e;
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    Entry got{archive_entry_pathname(e), "", archive_format_name(a), archive_entry_mtime(e)};
    char buf[4096];
    la_ssize_t n;
    while ((n = archive_read_data(a, buf, sizeof buf)) > 0) got.data.append(buf, size_t(n));
    out.push_back(got);
  }
  archive_read_free(a);
  return out;
}

class ZipTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps parallel test processes apart.
    dir_ = fs::temp_directory_path() / ("zip_test_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::vector<std::string> Names() const {
    std::vector<std::string> n;
    for (const auto& e : fs::directory_iterator(dir_)) n.push_back(e.path().filename());
    return n;
  }
  fs::path dir_;
};

TEST_F(ZipTest, OneDeflateEntryPerFileInNameOrder) {
  // The map is listed out of name order, and the 100000 repeated bytes make compression visible in
  // the file size.
  FileMap files{{"tls-strong.conf", "strong\n"},  {"lighttpd.conf", std::string(100000, 'x')},
                {"manifest.json", "{}\n"},        {"mode_http+https.conf", "both\n"},
                {"mode_http.conf", "http\n"},     {"report.txt", "report \xE2\x86\x92\n"},
                {"empty", ""}};
  // A fixed stamp, 1714558272 seconds after the epoch, must come back unchanged as the mtime of
  // every entry.
  const auto stamp = std::chrono::system_clock::time_point(std::chrono::seconds(1714558272));
  const std::string path = (dir_ / "KELVA-backup.zip").string();
  ASSERT_FALSE(writeZip(path, files, stamp));
  std::vector<Entry> got = ReadZip(path);
  std::vector<std::string> names;
  for (const Entry& e : got) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"empty", "lighttpd.conf", "manifest.json", "mode_http+https.conf",
                                             "mode_http.conf", "report.txt", "tls-strong.conf"}));
  for (const Entry& e : got) {
    SCOPED_TRACE(e.name);
    EXPECT_EQ(e.data, files[e.name]);
    EXPECT_EQ(e.mtime, 1714558272);
    if (!e.data.empty()) {
      EXPECT_EQ(e.format, "ZIP 2.0 (deflation)");
    }
  }
  EXPECT_LT(fs::file_size(path), 2000u) << "not compressed";
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // 0644 rather than mkstemp's 0600 shows that the fchmod step ran.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(Names(), std::vector<std::string>{"KELVA-backup.zip"}) << "a temporary file was left";
}

TEST_F(ZipTest, AFailureLeavesTheTargetAsItWas) {
  const std::string path = (dir_ / "report.txt").string();
  ASSERT_FALSE(writeFileAtomic(path, "first\n"));
  // The target is a directory now: the rename fails, the temporary file goes.
  const std::string blocked = (dir_ / "taken").string();
  fs::create_directories(blocked + "/inside");
  EXPECT_TRUE(writeFileAtomic(blocked, "second\n"));
  EXPECT_TRUE(writeZip(blocked, {{"a", "b"}}));
  // A missing parent folder makes mkstemp fail before any file exists.
  EXPECT_TRUE(writeZip((dir_ / "missing" / "x.zip").string(), {{"a", "b"}}));
  std::vector<std::string> names = Names();
  std::sort(names.begin(), names.end());
  // Neither failure left a temporary file beside the targets.
  EXPECT_EQ(names, (std::vector<std::string>{"report.txt", "taken"}));
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  EXPECT_EQ(s.str(), "first\n");
  // A later successful write still replaces the file.
  ASSERT_FALSE(writeFileAtomic(path, "second\n"));
  std::ifstream again(path);
  std::stringstream s2;
  s2 << again.rdbuf();
  EXPECT_EQ(s2.str(), "second\n");
}

}  // namespace
}  // namespace kelva::configure
