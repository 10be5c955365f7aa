/*
 * Copies bytes to a remote file over a FileSession, with percentage progress. uploadBytes and
 * uploadFile wrap their sources as a ReadFunc for uploadReader. uploadReader reads up to kChunk
 * bytes at a time, passes each count to a countingReader and writes the bytes out.
 */
#include "internal/engine/upload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "internal/engine/paths.h"

namespace kelva::engine {
namespace {

constexpr size_t kChunk = 32 * 1024;

base::Error LocalError(const std::string& what, int err) {
  return base::Error::With(what + ": " + std::strerror(err), std::error_code(err, std::generic_category()));
}

}  // namespace

void countingReader::Count(size_t bytes) {
  n_ += static_cast<int64_t>(bytes);
  if (total_ <= 0 || !emit_) return;
  // Example: with total 1000, counts of 333, 333 and 500 emit 33, 66 and then 100, since
  // 1166×100÷1000 = 116 is capped. A count that leaves the percentage unchanged emits nothing.
  int64_t p = n_ * 100 / total_;
  if (p > 100) p = 100;
  if (p != last_) {
    last_ = static_cast<int>(p);
    emit_(last_);
  }
}

base::Error uploadReader(remote::FileSession& fs, const ReadFunc& source, int64_t length,
                         const std::string& path, std::function<void(int)> emit) {
  if (!allowedArchive(path)) return refusedArchive();
  // A missing file is the normal case; any other removal error stops before anything is created.
  if (auto err = fs.Remove(path); err && !remote::FileMissing(err)) return err;
  auto out = fs.CreateExclusive(path, 0644);
  if (!out) return out.error();
  countingReader counter(length, std::move(emit));
  std::string buf(kChunk, '\0');
  base::Error copyErr;
  for (;;) {
    auto n = source(buf.data(), buf.size());
    if (!n) {
      copyErr = n.error();
      break;
    }
    if (*n == 0) break;
    // Counted before the write, so progress already covers bytes whose write then fails.
    counter.Count(*n);
    if (auto err = (*out)->Write(std::string_view(buf.data(), *n))) {
      copyErr = err;
      break;
    }
  }
  // Closed even after a copy error. Chmod runs only when both the copy and the close succeeded.
  base::Error closeErr = (*out)->Close();
  if (copyErr) return copyErr;
  if (closeErr) return closeErr;
  return fs.Chmod(path, 0644);
}

base::Error uploadBytes(remote::FileSession& fs, std::string_view data, const std::string& path,
                        std::function<void(int)> emit) {
  size_t off = 0;
  ReadFunc source = [&](char* buf, size_t n) -> base::Expected<size_t> {
    // off never passes data.size(), so k becomes 0 once every byte is given, which ends the copy.
    // The lambda refers to data and off, so it is valid only within this call.
    const size_t k = std::min(n, data.size() - off);
    std::memcpy(buf, data.data() + off, k);
    off += k;
    return k;
  };
  return uploadReader(fs, source, static_cast<int64_t>(data.size()), path, std::move(emit));
}

base::Error uploadFile(remote::FileSession& fs, const std::string& localPath, const std::string& path) {
  const int fd = open(localPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return LocalError("open " + localPath, errno);
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    const int e = errno;
    close(fd);
    return LocalError("stat " + localPath, e);
  }
  ReadFunc source = [&](char* buf, size_t n) -> base::Expected<size_t> {
    for (;;) {
      ssize_t k = read(fd, buf, n);
      // A read interrupted by a signal is retried; 0 at end of file ends the copy.
      if (k >= 0) return static_cast<size_t>(k);
      if (errno != EINTR) return LocalError("read " + localPath, errno);
    }
  };
  base::Error err = uploadReader(fs, source, st.st_size, path, nullptr);
  close(fd);
  return err;
}

}  // namespace kelva::engine
