/*
 * Builds PointSnapshot records, each carrying a 32-bit FNV-1a hash of the valve's configuration:
 * the name up to a NUL or 80 bytes, the output module and channel, and the raw block records. The
 * second Snapshots overload takes the hash from a snapshot with the same id and kind in
 * same_config and computes it only for valves not found there.
 */
#include "runtime/plant/snapshot.h"

#include <cstring>

namespace kelva::plant {
namespace {

constexpr uint32_t kFnvBasis = 0x811C9DC5u;
constexpr uint32_t kFnvPrime = 16777619u;

void Mix(uint32_t& h, uint8_t byte) {
  h ^= byte;
  h *= kFnvPrime;
}

void MixWord(uint32_t& h, uint32_t w) {
  // Bytes are mixed lowest first, so 0x01020304 mixes 04, 03, 02, 01 whatever the host byte order.
  for (int i = 0; i < 4; ++i) Mix(h, static_cast<uint8_t>(w >> (8 * i)));
}

}  // namespace

uint32_t ConfigHash(const ValveState& v) {
  static_assert(sizeof(v.blocks) == 360, "five block records of 72 bytes");
  uint32_t h = kFnvBasis;
  // The name stops at 80 bytes or at a NUL, so text after an embedded NUL does not change the
  // hash.
  for (size_t i = 0; i < v.name.size() && i < 80 && v.name[i] != 0; ++i) {
    Mix(h, static_cast<uint8_t>(v.name[i]));
  }
  MixWord(h, static_cast<uint32_t>(v.output_module));
  MixWord(h, static_cast<uint32_t>(v.output_channel));
  // The records are eighteen 32-bit fields each (floats included): hashing
  // them word by word gives the little-endian bytes on any host.
  uint32_t words[sizeof(v.blocks) / 4];
  // Floats enter by their bits, so 0.0 and -0.0 hash differently.
  std::memcpy(words, v.blocks, sizeof(v.blocks));
  for (uint32_t w : words) MixWord(h, w);
  return h;
}

namespace {

PointSnapshot Snapshot(const ValveState& v, uint32_t hash) {
  return {.id = v.id,
          .kind = v.kind,
          .active = v.active,
          .block = v.block,
          .open = v.open,
          .queue_position = v.queue_position,
          .post_laf = v.post_laf,
          .fast_drainage = v.fast_drainage,
          .manual = v.manual,
          .output_module = v.output_module,
          .output_channel = v.output_channel,
          .config_hash = hash,
          .name = v.name,
          .cause = v.cause};
}

}  // namespace

PointSnapshot Snapshot(const ValveState& v) { return Snapshot(v, ConfigHash(v)); }

std::vector<PointSnapshot> Snapshots(const std::vector<ValveState>& valves) {
  std::vector<PointSnapshot> out;
  out.reserve(valves.size());
  for (const ValveState& v : valves) out.push_back(Snapshot(v));
  return out;
}

std::vector<PointSnapshot> Snapshots(const std::vector<ValveState>& valves,
                                     const std::vector<PointSnapshot>& same_config) {
  std::vector<PointSnapshot> out;
  out.reserve(valves.size());
  for (const ValveState& v : valves) {
    const PointSnapshot* read = nullptr;
    for (const PointSnapshot& s : same_config) {
      // If same_config holds duplicates, the last match wins.
      if (s.id == v.id && s.kind == v.kind) read = &s;
    }
    // A found hash is used as is; the valve's current configuration is then not hashed.
    out.push_back(Snapshot(v, read != nullptr ? read->config_hash : ConfigHash(v)));
  }
  return out;
}

}  // namespace kelva::plant
