/*
 * Tests the file-session helpers and probe's reading functions against MemorySession, an in-memory
 * file tree. Its FailWith hook is called with each operation name and path; a non-empty error it
 * returns makes that operation fail, and an empty one lets it go ahead. The tests cover
 * FileMissing's classification, readLimited's cap, the order and stopping rules of Walk, HasKELVA
 * and ReadUIVersion, and how MemorySession itself handles creates, renames and links.
 */
#include <gtest/gtest.h>

#include <system_error>

#include "internal/remote/testing/memory_session.h"
#include "internal/remote/probe.h"
#include "internal/remote/sftp.h"

namespace kelva::remote {
namespace {

// SFTP status 2 and ENOENT count as missing, while statuses 3 and 4 and permission errors do not.
// A missing-file error stays detectable after it is wrapped.
TEST(FileMissing, OnlyMissingFileErrors) {
  EXPECT_FALSE(FileMissing(base::Error()));
  EXPECT_TRUE(FileMissing(SftpError("stat", "/x", 2)));
  EXPECT_FALSE(FileMissing(SftpError("stat", "/x", 3)));
  EXPECT_FALSE(FileMissing(SftpError("stat", "/x", 4)));
  EXPECT_TRUE(FileMissing(base::Error::With("open /x: no such file", std::make_error_code(std::errc::no_such_file_or_directory))));
  EXPECT_FALSE(FileMissing(base::Error::With("open /x", std::make_error_code(std::errc::permission_denied))));
  EXPECT_FALSE(FileMissing(base::Error("no such file")));  // text alone is not enough
  EXPECT_TRUE(FileMissing(base::Error::Wrap("reading config", SftpError("open", "/x", 2))));
}

TEST(ReadLimited, StopsAtTheLimit) {
  MemorySession fs;
  fs.AddFile("/f", std::string(100000, 'x') + "tail");
  // The file holds 100000 'x' plus "tail", so a 1 MiB cap returns all 100004 bytes.
  auto all = readLimited(fs, "/f", 1 << 20);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 100004u);
  // A 70000-byte cap returns only the first 70000 bytes, so none of "tail" appears; a cap of 0
  // returns "".
  auto part = readLimited(fs, "/f", 70000);
  ASSERT_TRUE(part.ok());
  EXPECT_EQ(*part, std::string(70000, 'x'));
  EXPECT_EQ(*readLimited(fs, "/f", 0), "");
  EXPECT_TRUE(FileMissing(readLimited(fs, "/missing", 10).error()));
  // Only "read" fails, so the open succeeds and the read's error is returned unchanged.
  fs.FailWith = [](const std::string& op, const std::string&) {
    return op == "read" ? base::Error("read /f: connection lost") : base::Error();
  };
  EXPECT_EQ(readLimited(fs, "/f", 10).error().message(), "read /f: connection lost");
}

// Files are added out of order (b/2 before b/1), yet Walk visits each directory before its
// entries, in name order. The link is reported as a link and not followed, so /etc/secret is never
// visited.
TEST(FileSessionWalk, DepthFirstInNameOrderWithoutFollowingLinks) {
  MemorySession fs;
  fs.AddFile("/w/b/2", "");
  fs.AddFile("/w/b/1", "");
  fs.AddFile("/w/a", "");
  fs.AddDir("/w/c");
  fs.AddFile("/etc/secret", "");
  fs.AddSymlink("/w/b/link", "/etc");
  std::vector<std::string> seen;
  ASSERT_FALSE(fs.Walk("/w", [&](const std::string& path, const FileInfo& info) {
    // Adds "/" for a directory and "@" for a link, so the expected list shows the kind of each
    // entry.
    seen.push_back(path + (info.IsDir() ? "/" : info.IsSymlink() ? "@" : ""));
    return base::Error();
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{"/w/", "/w/a", "/w/b/", "/w/b/1", "/w/b/2", "/w/b/link@", "/w/c/"}));

  seen.clear();
  ASSERT_FALSE(fs.Walk("/w", [&](const std::string& path, const FileInfo&) {
    seen.push_back(path);
    // Returning SkipDir at /w/b skips its entries, but the walk goes on to /w/c.
    return path == "/w/b" ? SkipDir() : base::Error();
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{"/w", "/w/a", "/w/b", "/w/c"}));

  // Any other error from the callback ends the walk at once and Walk returns it unchanged, so
  // /w/b/1 is the last path seen.
  base::Error stop("stop here");
  seen.clear();
  EXPECT_EQ(fs.Walk("/w", [&](const std::string& path, const FileInfo&) {
              seen.push_back(path);
              return path == "/w/b/1" ? stop : base::Error();
            }).message(),
            "stop here");
  EXPECT_EQ(seen.back(), "/w/b/1");

  // A readdir failure on /w/b aborts the whole walk with the sftp status message.
  fs.FailWith = [](const std::string& op, const std::string& path) {
    return op == "readdir" && path == "/w/b" ? SftpError("opendir", path, 3) : base::Error();
  };
  EXPECT_EQ(fs.Walk("/w", [](const std::string&, const FileInfo&) { return base::Error(); }).message(),
            "opendir /w/b: sftp: permission denied (status 3)");
  // Walking a missing root returns a missing-file error.
  EXPECT_TRUE(FileMissing(fs.Walk("/nope", [](const std::string&, const FileInfo&) { return base::Error(); })));
}

TEST(HasKELVA, DirectoryOnly) {
  struct Case {
    std::string name;
    std::function<void(MemorySession&)> setup;
    bool want;
  } cases[] = {
      {"directory", [](MemorySession& fs) { fs.AddDir("/var/www/KELVA"); }, true},
      {"link to a directory", [](MemorySession& fs) {
         fs.AddDir("/srv/kelva");
         fs.AddSymlink("/var/www/KELVA", "/srv/kelva");
       }, true},
      {"missing", [](MemorySession& fs) { fs.AddDir("/var/www"); }, false},
      {"a file", [](MemorySession& fs) { fs.AddFile("/var/www/KELVA", "x"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemorySession fs;
    c.setup(fs);
    auto got = HasKELVA(fs);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
  MemorySession fs;
  // Every operation fails with status 3, so the stat error is returned instead of an answer of
  // false.
  fs.FailWith = [](const std::string& op, const std::string& path) { return SftpError(op, path, 3); };
  EXPECT_EQ(HasKELVA(fs).error().message(), "stat /var/www/KELVA: sftp: permission denied (status 3)");
}

// config.php's version (14.33) wins over the about-page banner (13.2). The banner is used when
// config.php is absent. A missing about page gives "". Content in which no version is found also
// gives "".
TEST(ReadUIVersion, ConfigFirstThenAboutPage) {
  const std::string config = "<?php\ndefine('KELVA_UI_VERSION', '14.33');\n";
  const std::string about = "<p>KELVA Controller Software V. 13.2</p>";
  struct Case {
    std::string name;
    std::optional<std::string> config, about;
    std::string want;
  } cases[] = {
      {"both", config, about, "14.33"},
      {"banner only", std::nullopt, about, "13.2"},
      {"no about page", config, std::nullopt, ""},
      {"nothing found", "<?php", "<html>", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemorySession fs;
    fs.AddDir("/var/www/KELVA");
    if (c.config) fs.AddFile("/var/www/KELVA/config.php", *c.config);
    if (c.about) fs.AddFile("/var/www/KELVA/AboutPage.php", *c.about);
    std::vector<std::string> opened;
    // Records every open and never fails, so the test can check which files ReadUIVersion opened.
    fs.FailWith = [&](const std::string& op, const std::string& path) {
      if (op == "open") opened.push_back(path);
      return base::Error();
    };
    auto got = ReadUIVersion(fs);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, c.want);
    if (!c.about) {
      // With no about page, config.php is never opened.
      EXPECT_EQ(opened, std::vector<std::string>{"/var/www/KELVA/AboutPage.php"});
    }
  }
}

// A status-3 failure to open either file is returned with its status intact, unlike a missing
// file.
TEST(ReadUIVersion, ReportsReadFailures) {
  for (const char* failing : {"/var/www/KELVA/AboutPage.php", "/var/www/KELVA/config.php"}) {
    SCOPED_TRACE(failing);
    MemorySession fs;
    fs.AddFile("/var/www/KELVA/AboutPage.php", "x");
    fs.AddFile("/var/www/KELVA/config.php", "x");
    fs.FailWith = [&](const std::string& op, const std::string& path) {
      return op == "open" && path == failing ? SftpError(op, path, 3) : base::Error();
    };
    auto got = ReadUIVersion(fs);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().As<SftpStatus>()->Code, 3);
  }
}

// CreateExclusive refuses an existing file or a link with status 4 and writes nothing through the
// link. Create in a missing directory gives status 2. A rewritten file keeps its old mode.
TEST(MemorySession, BehavesLikeTheControllersServer) {
  MemorySession fs;
  fs.AddFile("/tmp/x", "old");
  fs.AddSymlink("/tmp/link", "/etc/passwd");
  EXPECT_EQ(fs.CreateExclusive("/tmp/x", 0644).error().As<SftpStatus>()->Code, 4);
  EXPECT_EQ(fs.CreateExclusive("/tmp/link", 0644).error().As<SftpStatus>()->Code, 4);
  EXPECT_FALSE(fs.Exists("/etc/passwd"));
  EXPECT_EQ(fs.Create("/nodir/f", 0644).error().As<SftpStatus>()->Code, 2);
  {
    auto w = fs.Create("/tmp/x", 0600);
    ASSERT_TRUE(w.ok());
    ASSERT_FALSE((*w)->Write("new"));
    ASSERT_FALSE((*w)->Close());
  }
  EXPECT_EQ(fs.Content("/tmp/x"), "new");
  EXPECT_EQ(*fs.ModeOf("/tmp/x") & 0777, 0644u) << "an existing file keeps its mode";
  fs.AddFile("/tmp/y", "");
  // Renaming onto an existing file is refused. MkdirAll may be repeated. RemoveDir refuses a
  // non-empty directory. Renaming a directory moves its children with it.
  EXPECT_EQ(fs.Rename("/tmp/x", "/tmp/y").As<SftpStatus>()->Code, 4);
  ASSERT_FALSE(fs.MkdirAll("/a/b/c", 0755));
  ASSERT_FALSE(fs.MkdirAll("/a/b/c", 0755));
  EXPECT_EQ(fs.RemoveDir("/a/b").As<SftpStatus>()->Code, 4);
  ASSERT_FALSE(fs.Rename("/a/b", "/a/z"));
  EXPECT_TRUE(fs.Exists("/a/z/c"));
  EXPECT_FALSE(fs.Exists("/a/b"));
  auto entries = fs.ReadDir("/tmp");
  ASSERT_TRUE(entries.ok());
  // Three entries: x, link and y.
  EXPECT_EQ(entries->size(), 3u);
  // A relative link target resolves against the link's own directory, so /w/assets/f reaches
  // /etc/f.
  fs.AddSymlink("/w/assets", "../etc");
  fs.AddFile("/etc/f", "secret");
  EXPECT_EQ(fs.Content("/w/assets/f"), "secret");
}

}  // namespace
}  // namespace kelva::remote
