/*
 * Writes files on this PC by atomic replacement. ReplaceWith creates a unique temporary file
 * beside the target and hands its descriptor to a callback; it then syncs, closes and renames the
 * file over the target, and unlinks it after any failure. writeZip's callback streams a FileMap
 * into a Deflate zip through libarchive, one entry per element in the map's iteration order, all
 * with one shared time. writeFileAtomic's callback writes a string in full.
 */
#include "internal/configure/zip.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

namespace kelva::configure {
namespace {

constexpr mode_t kFilePerm = 0644;

base::Error Errno(const std::string& what) { return base::Error(what + ": " + std::strerror(errno)); }

// Creates a temporary file beside `path`, lets `fill` write to it, and
// renames it over `path`. The temporary file goes on every failure.
base::Error ReplaceWith(const std::string& path, const std::function<base::Error(int fd)>& fill) {
  // The temporary name stays in the target's folder, so the final rename happens within one file
  // system and replaces the target in one step.
  std::string tmpl = path + ".XXXXXX";
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return Errno("create a temporary file beside " + path);
  base::Error err;
  // mkstemp makes the file 0600; a saved file is readable like any other.
  if (::fchmod(fd, kFilePerm) != 0) err = Errno("chmod " + tmpl);
  if (!err) err = fill(fd);
  if (!err && ::fsync(fd) != 0) err = Errno("write " + tmpl);
  // close runs even after an earlier error, so the descriptor is never leaked; its own error is
  // reported only when nothing failed before it.
  if (::close(fd) != 0 && !err) err = Errno("close " + tmpl);
  if (!err && ::rename(tmpl.c_str(), path.c_str()) != 0) err = Errno("rename " + tmpl + " to " + path);
  if (err) ::unlink(tmpl.c_str());
  return err;
}

base::Error ArchiveError(struct archive* a, const std::string& what) {
  const char* s = archive_error_string(a);
  return base::Error("zip: " + what + ": " + (s && *s ? s : "failed"));
}

base::Error WriteZipTo(int fd, const FileMap& files, std::chrono::system_clock::time_point stamp) {
  struct archive* a = archive_write_new();
  if (!a) return base::Error("zip: out of memory");
  const time_t mtime = std::chrono::system_clock::to_time_t(stamp);
  base::Error err;
  // Setting the last-block size to one byte keeps libarchive from padding the end of the archive
  // to a full 4096-byte block.
  if (archive_write_set_format_zip(a) != ARCHIVE_OK ||
      archive_write_set_options(a, "zip:compression=deflate") != ARCHIVE_OK ||
      archive_write_set_bytes_per_block(a, 4096) != ARCHIVE_OK ||
      archive_write_set_bytes_in_last_block(a, 1) != ARCHIVE_OK || archive_write_open_fd(a, fd) != ARCHIVE_OK) {
    err = ArchiveError(a, "open");
  }
  for (auto it = files.begin(); !err && it != files.end(); ++it) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_copy_pathname(e, it->first.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_entry_set_mtime(e, mtime, 0);
    archive_entry_set_size(e, la_int64_t(it->second.size()));
    if (archive_write_header(a, e) != ARCHIVE_OK) {
      err = ArchiveError(a, it->first);
    } else if (!it->second.empty() &&
               archive_write_data(a, it->second.data(), it->second.size()) != la_ssize_t(it->second.size())) {
      err = ArchiveError(a, it->first);
    }
    archive_entry_free(e);
  }
  // Closing runs even after an entry failed, so the archive is released; its error is kept only if
  // no earlier one was.
  if (archive_write_close(a) != ARCHIVE_OK && !err) err = ArchiveError(a, "finish");
  archive_write_free(a);
  return err;
}

}  // namespace

base::Error writeZip(const std::string& path, const FileMap& files, std::chrono::system_clock::time_point stamp) {
  return ReplaceWith(path, [&](int fd) { return WriteZipTo(fd, files, stamp); });
}

base::Error writeFileAtomic(const std::string& path, const std::string& data) {
  return ReplaceWith(path, [&](int fd) -> base::Error {
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::write(fd, data.data() + done, data.size() - done);
      if (n < 0) {
        // A write interrupted by a signal is retried; a short write just advances done and loops
        // again.
        if (errno == EINTR) continue;
        return Errno("write " + path);
      }
      done += size_t(n);
    }
    return {};
  });
}

}  // namespace kelva::configure
