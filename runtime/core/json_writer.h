// Builds the small JSON objects stored in AuditEvent.Details.
//
// Members are added in order; Finish() renders the object so that it is valid
// JSON of at most `limit` bytes whatever the text: string values are cut on
// UTF-8 character boundaries (the last string member first), never the
// rendered object; invalid UTF-8 is replaced by U+FFFD; if numbers alone do
// not fit, trailing members are left out. Not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelva::core {

class JsonObject {
 public:
  explicit JsonObject(size_t limit = 199) : limit_(limit) {}

  JsonObject& Int(std::string_view key, int64_t value);
  JsonObject& Num(std::string_view key, double value);
  JsonObject& Bool(std::string_view key, bool value);
  JsonObject& Str(std::string_view key, std::string_view value);

  std::string Finish() const;

 private:
  struct Member {
    std::string key;   // already escaped and quoted
    std::string value; // rendered literal, or the raw (unescaped) text
    bool is_string;
  };
  size_t limit_;
  std::vector<Member> members_;
};

// Escapes `text` as the inside of a JSON string, keeping at most `max_bytes`
// of output and stopping only between characters. Invalid UTF-8 bytes become
// U+FFFD.
std::string JsonEscape(std::string_view text, size_t max_bytes = SIZE_MAX);

// The longest prefix of `text` of at most `max_bytes` bytes that does not end
// inside a UTF-8 sequence.
std::string_view Utf8Prefix(std::string_view text, size_t max_bytes);

}  // namespace kelva::core
