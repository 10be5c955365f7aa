/*
 * Tests PackDirectory on trees built in a fresh temporary directory per test, named from the
 * process id and the test name so that concurrent runs do not collide. One test checks entry
 * order, modes and the manifest text of a successful pack. Another feeds one bad input at a time
 * and removes it before the next, so each expected message comes from that input alone. The last
 * checks an empty tree.
 */
#include "tools/kelva-pkg/pack.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "internal/archive/archive.h"
#include "internal/base/crypto.h"

namespace kelva::pkg {
namespace {
namespace fs = std::filesystem;

class PackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("kelva-pack-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  void Write(const std::string& rel, const std::string& data) {
    fs::create_directories((root_ / rel).parent_path());
    // The temporary ofstream closes at the end of the statement, so the data is on disk before
    // PackDirectory runs.
    std::ofstream(root_ / rel, std::ios::binary) << data;
  }
  std::string Error() {
    auto got = PackDirectory(root_);
    // Returns "<packed>" on success, so an EXPECT_EQ against an error message fails with a
    // readable value when packing unexpectedly works.
    return got.ok() ? "<packed>" : got.error().message();
  }

  fs::path root_;
};

const char kConfig[] = "<?php define('KELVA_UI_VERSION', '14.33');";

TEST_F(PackTest, OrderModesAndManifest) {
  Write("config.php", kConfig);
  Write("Zed.php", "capital letters sort first");
  Write("partials/ui.php", "ui");
  Write("partials/MANIFEST.sha256", "an ordinary file");
  Write("assets/app.js", "js");
  Write("MANIFEST.sha256", "stale manifest, replaced");
  fs::create_directories(root_ / "assets/empty");
  // Mode 0700 on disk, yet the loop below still expects 0644 for this file.
  fs::permissions(root_ / "config.php", fs::perms::owner_all);  // modes are not copied

  auto bytes = PackDirectory(root_);
  ASSERT_TRUE(bytes.ok()) << bytes.error().message();
  auto entries = archive::ReadEntries(*bytes);
  ASSERT_TRUE(entries.ok()) << entries.error().message();
  std::vector<std::string> order;
  for (const auto& e : *entries) {
    order.push_back(e.path);
    EXPECT_EQ(e.mode, e.kind == archive::Entry::Kind::kDirectory ? 0755u : 0644u) << e.path;
  }
  // Directories come first, then files in byte order, which puts Zed.php ahead of the lower-case
  // names; the top-level manifest is last.
  EXPECT_EQ(order, (std::vector<std::string>{"assets", "assets/empty", "partials", "Zed.php", "assets/app.js",
                                             "config.php", "partials/MANIFEST.sha256", "partials/ui.php",
                                             "MANIFEST.sha256"}));
  EXPECT_EQ(entries->back().data, base::Sha256Hex("capital letters sort first") + "  Zed.php\n" +
                                      base::Sha256Hex("js") + "  assets/app.js\n" + base::Sha256Hex(kConfig) +
                                      "  config.php\n" + base::Sha256Hex("an ordinary file") +
                                      "  partials/MANIFEST.sha256\n" + base::Sha256Hex("ui") + "  partials/ui.php\n");
  auto info = archive::Inspect(*bytes);
  ASSERT_TRUE(info.ok()) << info.error().message();
  EXPECT_EQ(info->Version, "14.33");
  // Five, matching the five manifest lines above.
  EXPECT_EQ(info->Files.size(), 5u);
}

TEST_F(PackTest, RefusesWhatInspectWouldRefuse) {
  Write("config.php", kConfig);
  Write("assets/log.db-wal", "");
  // The file is empty, so the refusal comes from its name, not its content.
  EXPECT_EQ(Error(), "assets/log.db-wal: archive must not contain databases");
  fs::remove(root_ / "assets/log.db-wal");

  fs::create_symlink("/etc", root_ / "assets/etc");
  EXPECT_EQ(Error(), "assets/etc: unsupported archive entry");
  fs::remove(root_ / "assets/etc");

  ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0644), 0);
  EXPECT_EQ(Error(), "pipe: unsupported archive entry");
  fs::remove(root_ / "pipe");

  Write("a\\b.php", "x");
  EXPECT_EQ(Error(), "a\\b.php: archive path is not relative");
  fs::remove(root_ / "a\\b.php");

  // kMaxFileSize + 1 is the smallest size that the > comparison in PackDirectory rejects.
  fs::resize_file(root_ / "config.php", archive::kMaxFileSize + 1);  // sparse: nothing is read
  EXPECT_EQ(Error(), "config.php: unexpected size");
  Write("config.php", "<?php // no version");
  // With the size back within the limit, packing succeeds and the refusal comes from Inspect
  // finding no version.
  EXPECT_EQ(Error(), "no UI version in AboutPage.php");

  EXPECT_EQ(PackDirectory(root_ / "missing").error().message(), (root_ / "missing").string() + ": not a directory");
}

// An empty root has no files, so the manifest written is an empty string and Inspect refuses it.
TEST_F(PackTest, EmptyTreeHasNothingToList) { EXPECT_EQ(Error(), "manifest is empty"); }

}  // namespace
}  // namespace kelva::pkg
