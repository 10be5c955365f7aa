#include "runtime/strings/strings.h"

#include <array>
#include <string_view>

#include "runtime/schema/schema_sql.h"

namespace kelva::strings {
namespace {

struct Table {
  std::array<uint8_t, kBlockBytes> block;
  std::array<uint16_t, kTextCount> offsets;
};

// Lays the texts out one after another, each with its zero byte, pads the
// block with zeros and scrambles all of it. The plain texts exist only here,
// at compile time.
consteval Table Scrambled() {
  constexpr std::string_view kTexts[] = {
#define KELVA_TEXT(id, text) std::string_view(text, sizeof(text) - 1),
#include "runtime/strings/texts.def"
#undef KELVA_TEXT
  };
  Table t{};
  size_t at = 0;
  for (size_t i = 0; i < kTextCount; ++i) {
    t.offsets[i] = static_cast<uint16_t>(at);
    for (char c : kTexts[i]) t.block[at++] = static_cast<uint8_t>(c);
    t.block[at++] = 0;
    if (at > kBlockBytes) throw "the string table is larger than its block";
  }
  uint32_t x = kSeed;
  for (uint8_t& b : t.block) {
    x = Xorshift(x);
    b = static_cast<uint8_t>(b ^ ((x >> 11) & 0xFF));
  }
  return t;
}

constinit Table g_table = Scrambled();

// Before main() and before the other start-up routines (priority 101).
[[gnu::constructor(101)]] void Unscramble() {
  uint32_t x = kSeed;
  for (uint8_t& b : g_table.block) {
    x = Xorshift(x);
    b = static_cast<uint8_t>(b ^ ((x >> 11) & 0xFF));
  }
}

}  // namespace

const char* Text(Id id) { return reinterpret_cast<const char*>(g_table.block.data() + g_table.offsets[id]); }

}  // namespace kelva::strings
