// The decompressed bytes of one gzip stream held in memory.
//
// The gzip header is checked here before libarchive sees the bytes: its
// reader would otherwise pass anything that is not gzip through unchanged.
// libarchive inflates; concatenated gzip members read as one stream. Not
// thread-safe; the input must outlive the stream.
#pragma once

#include <archive.h>

#include <cstddef>
#include <memory>
#include <string_view>

#include "internal/base/error.h"

namespace kelva::archive {

class GzipStream {
 public:
  // The payload of errors that mean the bytes are not gzip at all.
  struct NotGzip {};

  // Fails with the reason the gzip header cannot be read (carrying NotGzip),
  // or with the decompressor's error on a damaged stream.
  static base::Expected<std::unique_ptr<GzipStream>> Open(std::string_view compressed);
  ~GzipStream();
  GzipStream(const GzipStream&) = delete;
  GzipStream& operator=(const GzipStream&) = delete;

  // Reads up to n bytes into buf; fewer only at the end of the stream.
  // Returns the number read, or the decompressor's error.
  base::Expected<std::size_t> Read(char* buf, std::size_t n);

 private:
  explicit GzipStream(struct archive* a) : a_(a) {}
  struct archive* a_;
  bool eof_ = false;
};

// The reason `bytes` do not begin with a readable gzip header (RFC 1952),
// or success.
base::Error CheckGzipHeader(std::string_view bytes);

}  // namespace kelva::archive
