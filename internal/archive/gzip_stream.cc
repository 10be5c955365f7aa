#include "internal/archive/gzip_stream.h"

#include <archive_entry.h>

#include <string>

namespace kelva::archive {
namespace {

constexpr unsigned char kFlagHCRC = 0x02, kFlagExtra = 0x04, kFlagName = 0x08, kFlagComment = 0x10;

std::string LibError(struct archive* a, const char* fallback) {
  const char* s = archive_error_string(a);
  return s && *s ? s : fallback;
}

base::Error NotGzipError(std::string message) { return base::Error::With(std::move(message), GzipStream::NotGzip{}); }

}  // namespace

base::Error CheckGzipHeader(std::string_view bytes) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const base::Error truncated("gzip: header is truncated");
  const base::Error invalid("gzip: invalid header");
  if (bytes.size() >= 1 && byte(0) != 0x1f) return invalid;
  if (bytes.size() >= 2 && byte(1) != 0x8b) return invalid;
  if (bytes.size() < 10) return truncated;
  // Method 8 (deflate) is the only one defined; the top three flag bits are reserved.
  if (byte(2) != 8 || (byte(3) & 0xe0) != 0) return invalid;
  const unsigned char flags = byte(3);
  std::size_t pos = 10;
  if (flags & kFlagExtra) {
    if (bytes.size() < pos + 2) return truncated;
    pos += 2 + (byte(pos) | (std::size_t{byte(pos + 1)} << 8));
    if (bytes.size() < pos) return truncated;
  }
  for (unsigned char f : {kFlagName, kFlagComment}) {
    if (!(flags & f)) continue;
    std::size_t end = bytes.find('\0', pos);
    if (end == std::string_view::npos) return truncated;
    pos = end + 1;
  }
  if ((flags & kFlagHCRC) && bytes.size() < pos + 2) return truncated;
  return base::Error();
}

base::Expected<std::unique_ptr<GzipStream>> GzipStream::Open(std::string_view compressed) {
  if (base::Error e = CheckGzipHeader(compressed)) return NotGzipError(e.message());
  struct archive* a = archive_read_new();
  if (!a) return base::Error("gzip: out of memory");
  std::unique_ptr<GzipStream> s(new GzipStream(a));
  archive_read_support_filter_gzip(a);
  archive_read_support_format_raw(a);
  archive_read_support_format_empty(a);  // a gzip stream of no bytes at all
  // Opening already inflates the first bytes. The raw reader takes any bytes,
  // so a failure here means the gzip reader took the stream and found it
  // damaged behind a good header.
  if (archive_read_open_memory(a, compressed.data(), compressed.size()) != ARCHIVE_OK) {
    return base::Error(LibError(a, "gzip: read error"));
  }
  // The header check above mirrors what libarchive's gzip reader accepts; if
  // it still declined, the raw reader would hand out the compressed bytes.
  if (archive_filter_count(a) < 2 || archive_filter_code(a, 0) != ARCHIVE_FILTER_GZIP) {
    return NotGzipError("gzip: invalid header");
  }
  struct archive_entry* entry = nullptr;
  int r = archive_read_next_header(a, &entry);
  if (r == ARCHIVE_EOF) {
    s->eof_ = true;
  } else if (r < ARCHIVE_WARN) {
    return base::Error(LibError(a, "gzip: read error"));
  }
  return s;
}

GzipStream::~GzipStream() { archive_read_free(a_); }

base::Expected<std::size_t> GzipStream::Read(char* buf, std::size_t n) {
  std::size_t got = 0;
  while (got < n && !eof_) {
    la_ssize_t r = archive_read_data(a_, buf + got, n - got);
    if (r < 0) return base::Error(LibError(a_, "gzip: read error"));
    if (r == 0) {
      eof_ = true;
      break;
    }
    got += static_cast<std::size_t>(r);
  }
  return got;
}

}  // namespace kelva::archive
