// A reader of tar headers as they are stored, over a decompressed stream.
//
// Unlike libarchive's tar reader, it hides nothing: pax global headers,
// contiguous files and every other type flag are reported as written, so the
// caller can refuse them. Extension records that belong to the entry they
// precede (pax 'x', GNU 'L' long names and 'K' long link names) are folded
// into that entry. Understands POSIX ustar (with its name prefix), pax, GNU
// and old V7 headers, and base-256 sizes. Not thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "internal/archive/gzip_stream.h"
#include "internal/base/error.h"

namespace kelva::archive {

struct TarHeader {
  std::string name;  // as stored, after pax "path" and GNU long names
  char type = 0;     // the type flag; the old NUL flag reads as '0', or as '5' for a name ending in "/"
  std::int64_t size = 0;  // declared data size, pax "size" applied; may be negative
  std::uint32_t mode = 0;  // permission bits (07777)
};

class TarWalker {
 public:
  explicit TarWalker(GzipStream& in) : in_(in) {}

  // The next entry's header, or nullopt at the end of the archive (zero
  // blocks or the end of the stream at a block boundary). Skips whatever of
  // the previous entry's data was not read. Errors: damaged headers,
  // truncation, and the stream's own read errors.
  base::Expected<std::optional<TarHeader>> Next();

  // Reads the current entry's data: up to `size` bytes, fewer only when the
  // stream ends early. Call at most once per entry.
  base::Expected<std::string> ReadData();

 private:
  base::Error Skip(std::int64_t n);
  base::Expected<std::string> ReadSpecial(std::int64_t size);

  GzipStream& in_;
  std::int64_t unread_ = 0;   // data bytes of the current entry not yet read
  std::int64_t padding_ = 0;  // zero bytes after them up to the block boundary
  bool ended_ = false;
};

}  // namespace kelva::archive
