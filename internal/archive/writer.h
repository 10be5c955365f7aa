// Writing a gzip-compressed tar in memory, reproducibly.
//
// Entries are written in the order they are added, as POSIX ustar headers
// (pax records only where a name does not fit), owner and group 0, no owner
// names, and a gzip stream without a time stamp: the same calls always give
// the same bytes. Not thread-safe.
#pragma once

#include <archive.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace kelva::archive {

class Writer {
 public:
  Writer();
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  base::Error AddDirectory(std::string_view path, std::uint32_t mode = 0755, std::int64_t mtime = 0);
  base::Error AddFile(std::string_view path, std::string_view data, std::uint32_t mode = 0644,
                      std::int64_t mtime = 0);
  // Ends the archive and returns its bytes. After Finish (or any failed
  // call) the writer accepts nothing more.
  base::Expected<std::string> Finish();

 private:
  base::Error Add(std::string_view path, bool dir, std::string_view data, std::uint32_t mode,
                  std::int64_t mtime);
  base::Error Failed(const char* what);

  struct archive* a_;
  std::string out_;
  base::Error error_;  // first failure, kept
  bool finished_ = false;
};

}  // namespace kelva::archive
