// Uploading an archive to one of the two remote archive paths.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/remote/sftp.h"

namespace kelva::engine {

// Counts the bytes of an upload and reports each new whole percentage
// (n × 100 ÷ total, capped at 100) once, in increasing order. 0 is never
// reported. Nothing is reported when total is not positive or emit is unset.
class countingReader {
 public:
  countingReader(int64_t total, std::function<void(int)> emit) : total_(total), emit_(std::move(emit)) {}
  // Called after each read of the source with the bytes it gave.
  void Count(size_t bytes);
  int64_t n() const { return n_; }

 private:
  int64_t n_ = 0;
  int64_t total_;
  int last_ = 0;
  std::function<void(int)> emit_;
};

// A source of upload bytes. Read returns 0 at the end or an error.
using ReadFunc = std::function<base::Expected<size_t>(char* buf, size_t n)>;

// Stores the stream at `path` (which allowedArchive must accept, else the
// refusal and nothing is sent): removes whatever stands at the path, creates
// the file exclusively with mode 0644 (so a planted link is never followed),
// copies the source through a countingReader, closes the file and sets mode
// 0644. A copy error is reported before a close error. On error a partly
// written file may remain; the caller removes it.
base::Error uploadReader(remote::FileSession& fs, const ReadFunc& source, int64_t length,
                         const std::string& path, std::function<void(int)> emit);

// uploadReader of bytes held in memory.
base::Error uploadBytes(remote::FileSession& fs, std::string_view data, const std::string& path,
                        std::function<void(int)> emit);

// uploadReader of a local file, its size as the length; no progress.
base::Error uploadFile(remote::FileSession& fs, const std::string& localPath, const std::string& path);

}  // namespace kelva::engine
