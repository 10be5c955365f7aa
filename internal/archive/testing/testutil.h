// Hand-made tar and gzip bytes for tests: headers with any type flag, size
// or name, so that every refusal of the inspection can be shown.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kelva::archive::testing {

// One 512-byte ustar header with a correct checksum. A negative or huge
// `size` is written in base-256; `prefix` fills the ustar name prefix.
std::string Header(std::string_view name, char type, std::int64_t size, std::string_view prefix = "",
                   std::uint32_t mode = 0644);

class TarBuilder {
 public:
  TarBuilder& File(std::string_view name, std::string_view data, char type = '0');
  TarBuilder& Dir(std::string_view name);
  // A header only: its declared size is not followed by data.
  TarBuilder& Bare(std::string_view name, char type, std::int64_t size);
  // A pax extended ('x') or global ('g') header with "key=value" records.
  TarBuilder& Pax(char type, const std::map<std::string, std::string>& records,
                  std::string_view name = "PaxHeader");
  TarBuilder& GnuLongName(std::string_view name);
  TarBuilder& Raw(std::string_view bytes);
  // The archive with its two zero blocks.
  std::string Bytes() const;
  // The archive as it stands, without the zero blocks: a truncated stream.
  std::string Unterminated() const { return out_; }

 private:
  std::string out_;
};

// `data` as one gzip stream (libarchive, no time stamp).
std::string Gzip(std::string_view data);

// A valid package holding `files` (path → content) and a manifest listing
// them, as hand-made ustar.
std::string Package(const std::map<std::string, std::string>& files);
// The manifest text for `files`.
std::string ManifestFor(const std::map<std::string, std::string>& files);

// A config.php defining the UI version.
std::string ConfigPhp(std::string_view version);

}  // namespace kelva::archive::testing
