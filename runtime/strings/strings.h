// The runtime's string table. Its texts are kept scrambled in the program
// file, as one block of kBlockBytes, and turned back into text by a start-up
// routine that runs before main(): a 32-bit xorshift generator (x ^= x << 13;
// x ^= x >> 17; x ^= x << 5) seeded with kSeed is advanced once per byte and
// byte i becomes scrambled[i] ^ ((x >> 11) & 0xFF). The scrambled block is
// computed by the compiler from texts.def; no plain copy of it is emitted.
//
// Text() may be called from any thread once main() has begun.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kelva::strings {

inline constexpr size_t kBlockBytes = 15180;
inline constexpr uint32_t kSeed = 0x6B3D29A5;

enum Id : uint16_t {
#define KELVA_TEXT(id, text) id,
#include "runtime/strings/texts.def"
#undef KELVA_TEXT
  kTextCount
};

// The zero-terminated text `id`.
const char* Text(Id id);

// The generator's next state.
constexpr uint32_t Xorshift(uint32_t x) {
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  return x;
}

}  // namespace kelva::strings
