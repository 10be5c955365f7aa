// A scanner for PEM text: the blocks between "-----BEGIN TYPE-----" and
// "-----END TYPE-----" lines, one after another, with anything between,
// before and after them ignored. A BEGIN line whose block is malformed
// (no matching END line, bad base64, text after the END marker) does not
// end the scan: the search goes on after that line. Optional RFC 1421
// headers ("Proc-Type: ...") after the BEGIN line are skipped.
//
// The scanner only finds blocks; it never decodes one (Decode does, for the
// blocks a caller keeps), so a private key block can be passed over without
// its bytes being copied anywhere. Linear in the input, whatever it holds.
// Pure; thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kelva::certs {

struct PemBlock {
  std::string_view type;  // the text between "BEGIN " and "-----"
  std::string_view body;  // the base64 text, line breaks included
};

class PemScanner {
 public:
  explicit PemScanner(std::string_view data) : data_(data) {}
  // The next well-formed block, or nullopt when no further block is found.
  std::optional<PemBlock> Next();

 private:
  size_t FindEnd(size_t from);

  std::string_view data_;
  size_t pos_ = 0;
  // The last search for an END line: from where, and what it found; the
  // scan only moves forward, so a later search can often reuse it.
  size_t endFrom_ = std::string_view::npos;
  size_t endAt_ = std::string_view::npos;
};

// The bytes of a block's body (white space ignored), or nullopt when it is
// not base64.
std::optional<std::string> Decode(const PemBlock& block);

}  // namespace kelva::certs
