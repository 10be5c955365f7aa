/*
 * Walks a tar stream from a GzipStream in 512-byte blocks. Next skips whatever the previous entry
 * left unread, plus its padding, then reads and checksums header blocks. It folds pax 'x' and GNU
 * 'L'/'K' records into the following entry and returns that entry's header. ReadData then consumes
 * the entry's data. unread_, padding_ and ended_ carry state between calls, so a caller alternates
 * Next with at most one ReadData.
 */
#include "internal/archive/tar_walker.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <string_view>

namespace kelva::archive {
namespace {

constexpr std::int64_t kBlock = 512;
// Extension records larger than this are refused rather than held.
constexpr std::int64_t kMaxSpecial = 1 << 20;

using Block = std::array<char, kBlock>;

base::Error InvalidHeader() { return base::Error("tar: invalid header"); }
base::Error Truncated() { return base::Error("tar: unexpected end of archive"); }

// A NUL-terminated text field; one filled to len has no NUL and is taken whole.
std::string_view Field(const Block& b, std::size_t off, std::size_t len) {
  std::string_view f(b.data() + off, len);
  return f.substr(0, f.find('\0'));
}

// An octal number, or GNU base-256 when the top bit of the first byte is
// set. Spaces and NULs around octal digits are ignored; an empty field is 0.
std::optional<std::int64_t> Numeric(const Block& b, std::size_t off, std::size_t len) {
  const auto* p = reinterpret_cast<const unsigned char*>(b.data() + off);
  if (p[0] & 0x80) {
    // Two's complement, big-endian, sign in the first byte's second bit.
    const bool negative = p[0] & 0x40;
    // Starting from all ones for a negative value sign-extends fields shorter than 8 bytes.
    std::uint64_t v = negative ? ~std::uint64_t{0} : 0;
    for (std::size_t i = 0; i < len; ++i) {
      // The first byte's top bit is the base-256 marker: it is cleared for a positive value and
      // kept set for a negative one.
      unsigned char c = i == 0 ? (negative ? p[0] | 0x80 : p[0] & 0x7f) : p[i];
      // Only the last 8 bytes may carry value, so in the 12-byte size field the first 4 bytes must
      // be pure sign.
      if (i < len - 8 && c != (negative ? 0xff : 0x00)) return std::nullopt;  // beyond 64 bits
      v = (v << 8) | c;
    }
    const auto s = static_cast<std::int64_t>(v);
    if ((s < 0) != negative) return std::nullopt;
    return s;
  }
  std::string_view f(b.data() + off, len);
  // For example, " 0000644\0" trims to "0000644" and parses as 420.
  std::size_t start = f.find_first_not_of(std::string_view(" \0", 2));
  if (start == std::string_view::npos) return 0;
  std::size_t end = f.find_last_not_of(std::string_view(" \0", 2));
  f = f.substr(start, end - start + 1);
  std::int64_t v = 0;
  auto [ptr, ec] = std::from_chars(f.data(), f.data() + f.size(), v, 8);
  if (ec != std::errc() || ptr != f.data() + f.size()) return std::nullopt;
  return v;
}

bool ChecksumMatches(const Block& b) {
  std::optional<std::int64_t> want = Numeric(b, 148, 8);
  if (!want) return false;
  // The checksum field itself counts as eight spaces (256). Both unsigned and signed byte sums are
  // accepted.
  std::int64_t unsigned_sum = 0, signed_sum = 0;
  for (std::size_t i = 0; i < b.size(); ++i) {
    const bool in_field = i >= 148 && i < 156;
    unsigned_sum += in_field ? ' ' : static_cast<unsigned char>(b[i]);
    signed_sum += in_field ? ' ' : static_cast<signed char>(b[i]);
  }
  return *want == unsigned_sum || *want == signed_sum;
}

bool IsZero(const Block& b) {
  return std::all_of(b.begin(), b.end(), [](char c) { return c == 0; });
}

// pax records: "<length> <key>=<value>\n", the length counting the whole record.
struct Pax {
  std::optional<std::string> path;
  std::optional<std::int64_t> size;
};

// Each record has a length that counts the whole record. For "12 path=a/b\n", sp is 2 and the
// record is "path=a/b". Later records overwrite earlier ones, and keys other than path and size
// are ignored.
base::Error ParsePax(std::string_view data, Pax& out) {
  while (!data.empty()) {
    std::size_t sp = data.find(' ');
    if (sp == std::string_view::npos || sp == 0) return InvalidHeader();
    std::size_t len = 0;
    auto [ptr, ec] = std::from_chars(data.data(), data.data() + sp, len);
    if (ec != std::errc() || ptr != data.data() + sp || len <= sp + 1 || len > data.size() ||
        data[len - 1] != '\n') {
      return InvalidHeader();
    }
    std::string_view record = data.substr(sp + 1, len - sp - 2);
    data.remove_prefix(len);
    std::size_t eq = record.find('=');
    if (eq == std::string_view::npos || eq == 0) return InvalidHeader();
    std::string_view key = record.substr(0, eq), value = record.substr(eq + 1);
    if (key == "path") {
      if (value.find('\0') != std::string_view::npos) return InvalidHeader();
      out.path = std::string(value);
    } else if (key == "size") {
      std::int64_t v = 0;
      auto [p, e] = std::from_chars(value.data(), value.data() + value.size(), v);
      if (e != std::errc() || p != value.data() + value.size() || value.empty()) return InvalidHeader();
      out.size = v;
    }
  }
  return base::Error();
}

// Types '1' to '6' carry no data, whatever their size field says.
bool HeaderOnly(char type) { return type >= '1' && type <= '6'; }

}  // namespace

// Discards n bytes in 8 KiB reads; a short read means the archive ended early.
base::Error TarWalker::Skip(std::int64_t n) {
  char buf[8192];
  while (n > 0) {
    std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(n, sizeof buf));
    auto got = in_.Read(buf, want);
    if (!got) return got.error();
    if (*got < want) return Truncated();
    n -= static_cast<std::int64_t>(*got);
  }
  return base::Error();
}

base::Expected<std::string> TarWalker::ReadSpecial(std::int64_t size) {
  if (size < 0 || size > kMaxSpecial) return base::Error("tar: extended header is too large");
  std::string data(static_cast<std::size_t>(size), '\0');
  auto got = in_.Read(data.data(), data.size());
  if (!got) return got.error();
  if (*got < data.size()) return Truncated();
  // Skips the zeros that pad the record to a whole block; a 30-byte record is followed by 482.
  if (base::Error e = Skip((kBlock - size % kBlock) % kBlock)) return e;
  return data;
}

base::Expected<std::optional<TarHeader>> TarWalker::Next() {
  if (ended_) return std::optional<TarHeader>();
  // Whatever the previous entry left, unread or partly read, is skipped with its padding before
  // the next header.
  if (base::Error e = Skip(unread_ + padding_)) return e;
  unread_ = padding_ = 0;

  Pax pax;
  std::optional<std::string> long_name;
  bool extended = false;  // an extension record waits for its entry
  for (;;) {
    Block b;
    auto got = in_.Read(b.data(), b.size());
    if (!got) return got.error();
    // A clean end needs no pending extension record. Otherwise a short or empty read reports
    // truncation.
    if (*got == 0 && !extended) {
      ended_ = true;
      return std::optional<TarHeader>();
    }
    if (*got < b.size()) return Truncated();
    if (IsZero(b)) {
      // An extension record followed by a zero block has no entry to belong to.
      if (extended) return InvalidHeader();
      ended_ = true;  // the second zero block and whatever follows are not read
      return std::optional<TarHeader>();
    }
    if (!ChecksumMatches(b)) return InvalidHeader();

    std::optional<std::int64_t> size = Numeric(b, 124, 12);
    std::optional<std::int64_t> mode = Numeric(b, 100, 8);
    if (!size || !mode) return InvalidHeader();
    const char type = b[156];

    if (type == 'x' || type == 'L' || type == 'K') {
      auto data = ReadSpecial(*size);
      if (!data) return data.error();
      if (type == 'x') {
        if (base::Error e = ParsePax(*data, pax)) return e;
      } else if (type == 'L') {
        long_name = data->substr(0, data->find('\0'));
      }
      // 'K' data is read and dropped. Any extension record makes a following end of archive an
      // error.
      extended = true;
      continue;
    }

    TarHeader h;
    std::string_view magic(b.data() + 257, 8);
    std::string name(Field(b, 0, 100));
    // Any other magic, or none, leaves the 100-byte name alone.
    if (magic == std::string_view("ustar\0" "00", 8)) {
      // POSIX ustar: the prefix holds the leading directories of a long name
      // (131 bytes in the star variant, which ends its header with "tar\0").
      const bool star = std::string_view(b.data() + 508, 4) == std::string_view("tar\0", 4);
      std::string_view prefix = Field(b, 345, star ? 131 : 155);
      if (!prefix.empty()) name = std::string(prefix) + "/" + name;
    }
    // A pax path wins over a GNU long name, which wins over the header's own name.
    h.name = pax.path ? *pax.path : long_name ? *long_name : name;
    h.size = pax.size ? *pax.size : *size;
    h.mode = static_cast<std::uint32_t>(*mode & 07777);
    h.type = type;
    if (type == '\0') h.type = !h.name.empty() && h.name.back() == '/' ? '5' : '0';

    unread_ = HeaderOnly(h.type) ? 0 : h.size;
    if (unread_ < 0) unread_ = 0;  // nothing can be skipped; the caller refuses the entry
    // For example, a size of 1000 leaves 1000 bytes unread and 24 bytes of padding; a size of
    // exactly 512 needs none.
    padding_ = (kBlock - unread_ % kBlock) % kBlock;
    return std::optional<TarHeader>(std::move(h));
  }
}

base::Expected<std::string> TarWalker::ReadData() {
  std::string data;
  // At most 1 MiB is reserved up front, so a large declared size allocates nothing before data
  // arrives. After a full read, only padding_ remains for Next to skip.
  data.reserve(static_cast<std::size_t>(std::min<std::int64_t>(unread_, 1 << 20)));
  char buf[65536];
  while (unread_ > 0) {
    std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(unread_, sizeof buf));
    auto got = in_.Read(buf, want);
    if (!got) return got.error();
    data.append(buf, *got);
    unread_ -= static_cast<std::int64_t>(*got);
    if (*got < want) {
      // The stream ended inside the data: nothing more can be read.
      unread_ = padding_ = 0;
      ended_ = true;
      break;
    }
  }
  return data;
}

}  // namespace kelva::archive
