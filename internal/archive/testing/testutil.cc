/*
 * Builds tar and gzip bytes by hand for tests. Header lays out one 512-byte ustar block field by
 * field and fills in its checksum. TarBuilder appends headers and zero-padded data to a single
 * string, and Bytes adds the closing zero blocks. Package adds one File per entry plus a manifest
 * of SHA-256 hex lines, then gzips the tar through libarchive's raw format. In that step Append
 * collects the output into the std::string that is passed as client data.
 */
#include "internal/archive/testing/testutil.h"

#include <archive.h>
#include <archive_entry.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "internal/base/crypto.h"

namespace kelva::archive::testing {
namespace {

// `v` in octal, zero-padded to fill the field but its last byte (a NUL).
void Octal(std::string& b, std::size_t off, std::size_t len, std::uint64_t v) {
  // Digits are written from offset len-2 down to offset 0, least significant first, so a len-8
  // field holds 7 digits and a NUL: for example, 0644 becomes "0000644\0".
  for (std::size_t i = len - 1; i-- > 0; v >>= 3) b[off + i] = static_cast<char>('0' + (v & 7));
  b[off + len - 1] = '\0';
}

std::string Padded(std::string_view data) {
  std::string out(data);
  // Pads to the next multiple of 512. Sizes 0 and 512 get no padding, and size 1 gets 511 bytes;
  // the outer % 512 keeps an exact multiple from gaining a whole extra block.
  out.append((512 - data.size() % 512) % 512, '\0');
  return out;
}

// libarchive write callback: `out` is the client data given to archive_write_open2, and returning
// n tells libarchive every byte was taken.
la_ssize_t Append(struct archive*, void* out, const void* buf, size_t n) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(buf), n);
  return static_cast<la_ssize_t>(n);
}

}  // namespace

std::string Header(std::string_view name, char type, std::int64_t size, std::string_view prefix,
                   std::uint32_t mode) {
  std::string b(512, '\0');
  std::memcpy(b.data(), name.data(), std::min<std::size_t>(name.size(), 100));
  Octal(b, 100, 8, mode);
  Octal(b, 108, 8, 0);
  Octal(b, 116, 8, 0);
  // 077777777777 is the largest value 11 octal digits can hold. Beyond it, or for a negative size,
  // the field is base-256: a first byte of 0x80 (positive) or 0xff (negative), sign-filled bytes 1
  // to 3, then the 64-bit value.
  if (size < 0 || size > 077777777777) {
    auto v = static_cast<std::uint64_t>(size);
    // Byte i of the value, counted from the least significant, goes to field offset 11-i, so
    // offsets 4 to 11 hold it big-endian.
    for (int i = 0; i < 8; ++i) b[124 + 11 - i] = static_cast<char>((v >> (8 * i)) & 0xff);
    for (int i = 1; i < 4; ++i) b[124 + i] = size < 0 ? '\xff' : '\0';
    b[124] = size < 0 ? '\xff' : '\x80';
  } else {
    Octal(b, 124, 12, static_cast<std::uint64_t>(size));
  }
  Octal(b, 136, 12, 0);
  b[156] = type;
  // The adjacent literals make the magic "ustar" with its NUL followed by the version "00", eight
  // bytes in all.
  std::memcpy(b.data() + 257, "ustar\0" "00", 8);
  std::memcpy(b.data() + 345, prefix.data(), std::min<std::size_t>(prefix.size(), 155));
  // The sum is taken with the checksum field set to eight spaces. It is then written as six octal
  // digits and a NUL, and the space at 155 closes the field.
  std::memset(b.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (char c : b) sum += static_cast<unsigned char>(c);
  Octal(b, 148, 7, sum);
  b[155] = ' ';
  return b;
}

TarBuilder& TarBuilder::File(std::string_view name, std::string_view data, char type) {
  out_ += Header(name, type, static_cast<std::int64_t>(data.size()));
  out_ += Padded(data);
  return *this;
}

TarBuilder& TarBuilder::Dir(std::string_view name) {
  out_ += Header(name, '5', 0, "", 0755);
  return *this;
}

TarBuilder& TarBuilder::Bare(std::string_view name, char type, std::int64_t size) {
  out_ += Header(name, type, size);
  return *this;
}

TarBuilder& TarBuilder::Pax(char type, const std::map<std::string, std::string>& records,
                            std::string_view name) {
  std::string body;
  for (const auto& [k, v] : records) {
    std::string rest = " " + k + "=" + v + "\n";
    std::size_t len = rest.size() + 1;
    while (std::to_string(len).size() + rest.size() != len) ++len;
    body += std::to_string(len) + rest;
  }
  return File(name, body, type);
}

TarBuilder& TarBuilder::GnuLongName(std::string_view name) {
  std::string data(name);
  data += '\0';
  // The payload is the name with a trailing NUL, stored under type 'L' with the conventional GNU
  // entry name.
  return File("././@LongLink", data, 'L');
}

TarBuilder& TarBuilder::Raw(std::string_view bytes) {
  out_ += bytes;
  return *this;
}

// Two 512-byte zero blocks mark the end of a tar archive.
std::string TarBuilder::Bytes() const { return out_ + std::string(1024, '\0'); }

std::string Gzip(std::string_view data) {
  struct archive* a = archive_write_new();
  std::string out;
  archive_write_set_format_raw(a);
  archive_write_add_filter_gzip(a);
  // With no time stamp in the gzip header, the same input always gives the same bytes.
  archive_write_set_options(a, "gzip:!timestamp");
  // Without this, libarchive pads the last block with zeros after the gzip stream.
  archive_write_set_bytes_in_last_block(a, 1);
  archive_write_open2(a, &out, nullptr, Append, nullptr, nullptr);
  struct archive_entry* e = archive_entry_new();
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_pathname(e, "data");
  archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
  if (archive_write_header(a, e) != ARCHIVE_OK) throw std::runtime_error("gzip header");
  // Empty input writes only the entry header, so the gzip stream carries no data.
  if (!data.empty() && archive_write_data(a, data.data(), data.size()) < 0) throw std::runtime_error("gzip data");
  archive_entry_free(e);
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

std::string ManifestFor(const std::map<std::string, std::string>& files) {
  std::string m;
  // Each line is the 64-character hex digest, two spaces, then the path. Lines follow the map's
  // sorted key order.
  for (const auto& [path, data] : files) m += base::Sha256Hex(data) + "  " + path + "\n";
  return m;
}

std::string Package(const std::map<std::string, std::string>& files) {
  TarBuilder t;
  for (const auto& [path, data] : files) t.File(path, data);
  // The manifest goes in last and lists only the given files, not itself.
  t.File("MANIFEST.sha256", ManifestFor(files));
  return Gzip(t.Bytes());
}

std::string ConfigPhp(std::string_view version) {
  return "<?php\ndefine('KELVA_UI_VERSION', '" + std::string(version) + "');\n";
}

}  // namespace kelva::archive::testing
