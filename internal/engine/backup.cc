/*
 * Backs up the controller's tree by walking it over an SFTP FileSession and streaming each entry
 * through libarchive, as gzip-compressed ustar, into a descriptor the caller owns. writeBackup
 * builds a TarOut, whose setup failure is kept in error(), then runs Backup::Dir recursively from
 * kRoot and finally closes the archive. Backup appends each entry name right after its header is
 * written, which gives the names writeBackup returns. The first error stops the walk and is
 * returned as it is.
 */
#include "internal/engine/backup.h"

#include <archive.h>
#include <archive_entry.h>

#include <memory>

#include "internal/archive/archive.h"
#include "internal/base/format.h"
#include "internal/engine/paths.h"

namespace kelva::engine {
namespace {

// Each Read asks for at most 32 KiB.
constexpr size_t kChunk = 32 * 1024;

// A controller's file name as an error shows it: one line, whatever it holds.
std::string Shown(const std::string& path) { return base::BlankControls(path); }

class TarOut {
 public:
  // Any of the three setup steps failing is stored rather than returned, so writeBackup checks
  // error() before writing. a_ is freed by the destructor either way.
  explicit TarOut(int fd) : a_(archive_write_new()) {
    if (archive_write_set_format_ustar(a_) != ARCHIVE_OK || archive_write_add_filter_gzip(a_) != ARCHIVE_OK ||
        archive_write_open_fd(a_, fd) != ARCHIVE_OK) {
      error_ = Failed();
    }
  }
  ~TarOut() { archive_write_free(a_); }

  base::Error error() const { return error_; }

  base::Error Header(const std::string& name, bool dir, uint32_t perm, int64_t size, int64_t mtime) {
    // The unique_ptr frees the entry on every return path, including a failed header write.
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> e(archive_entry_new(), archive_entry_free);
    archive_entry_set_pathname(e.get(), name.c_str());
    archive_entry_set_filetype(e.get(), dir ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(e.get(), perm);
    archive_entry_set_size(e.get(), dir ? 0 : size);
    archive_entry_set_mtime(e.get(), mtime, 0);
    archive_entry_set_uid(e.get(), 0);
    archive_entry_set_gid(e.get(), 0);
    if (archive_write_header(a_, e.get()) != ARCHIVE_OK) return Failed();
    return {};
  }

  base::Error Data(const char* p, size_t n) {
    // archive_write_data returns the count written; anything short of n is treated as failure.
    if (archive_write_data(a_, p, n) != static_cast<la_ssize_t>(n)) return Failed();
    return {};
  }

  base::Error Close() {
    if (archive_write_close(a_) != ARCHIVE_OK) return Failed();
    return {};
  }

 private:
  base::Error Failed() {
    const char* msg = archive_error_string(a_);
    return base::Error(std::string("writing the backup archive: ") + (msg ? msg : "unknown error"));
  }

  struct archive* a_;
  base::Error error_;
};

class Backup {
 public:
  Backup(remote::FileSession& fs, TarOut& out) : fs_(fs), out_(out) {}

  // Writes the contents of directory `dir` (an absolute path below or at kRoot).
  base::Error Dir(const std::string& dir) {
    auto list = fs_.ReadDir(dir);
    if (!list) return base::Error::Wrap(Shown(dir), list.error());
    for (const auto& info : *list) {
      const std::string path = dir + "/" + info.Name;
      auto rel = relFrom(path);
      if (!rel) return rel.error();
      if (rel->empty()) return base::Error("unexpected path " + Shown(path));
      if (info.IsDir()) {
        if (auto err = out_.Header(*rel + "/", true, 0755, 0, info.MTime)) return err;
        names_.push_back(*rel + "/");
        if (auto err = Dir(path)) return err;
      } else if (info.IsRegular() && !archive::isDataFile(*rel)) {
        if (auto err = File(path, *rel, info)) return err;
      }
    }
    return {};
  }

  // Rvalue-qualified, so it is callable only as std::move(b).names(), which moves the list out.
  std::vector<std::string> names() && { return std::move(names_); }

 private:
  base::Error File(const std::string& path, const std::string& rel, const remote::FileInfo& info) {
    // Keeps the nine rwx bits, so 04755 becomes 0755; a file that lists no bits is stored as 0644.
    uint32_t perm = info.Perm() & 0777;
    if (perm == 0) perm = 0644;
    // The file is opened before its header is written, so a failed open leaves no header behind.
    auto in = fs_.Open(path);
    if (!in) return base::Error::Wrap(Shown(path), in.error());
    // The header fixes the entry size at the listed Size, so exactly that many bytes must follow.
    if (auto err = out_.Header(rel, false, perm, info.Size, info.MTime)) return err;
    names_.push_back(rel);
    std::string buf(kChunk, '\0');
    int64_t total = 0;
    for (;;) {
      auto n = (*in)->Read(buf.data(), buf.size());
      if (!n) return base::Error::Wrap(Shown(path), n.error());
      if (*n == 0) break;
      // This is checked before writing, so no more than Size bytes ever go into the entry.
      if (total + static_cast<int64_t>(*n) > info.Size) {
        return base::Error(Shown(path) + " grew while it was being backed up");
      }
      if (auto err = out_.Data(buf.data(), *n)) return err;
      total += static_cast<int64_t>(*n);
    }
    if (total < info.Size) return base::Error(Shown(path) + " changed while it was being backed up");
    return {};
  }

  remote::FileSession& fs_;
  TarOut& out_;
  std::vector<std::string> names_;
};

}  // namespace

base::Expected<std::vector<std::string>> writeBackup(remote::FileSession& fs, int fd) {
  TarOut out(fd);
  if (auto err = out.error()) return err;
  Backup b(fs, out);
  // ReadDir of the root follows a link at the root itself; the entries it
  // lists are reported unfollowed.
  if (auto err = b.Dir(kRoot)) return err;
  if (auto err = out.Close()) return err;
  // Moves the recorded names out only after a successful close.
  return std::move(b).names();
}

}  // namespace kelva::engine
