/*
 * Parses kbus.conf line by line into a StandinConfig. Text after '#' is dropped, each remaining
 * line is split into words, and the first word picks a terminal, fail or stall entry. The first
 * bad line stops the parse, with its line number in the message.
 */
#include <algorithm>
#include <cerrno>
#include <iterator>
#include <cstdlib>
#include <sstream>

#include "runtime/platform/standin.h"

namespace kelva::platform {

// Null-terminated so KnownCall can walk it; a name missing here cannot be used in a fail line.
const char* const kStandinCalls[] = {
    "init",        "list",        "open",        "state",       "push",        "push_result",
    "read_start",  "read",        "read_end",    "write_start", "write",       "write_end",
    "kbus_create", "kbus_status", "kbus_info",   "kbus_list",   "retain_open", nullptr};

namespace {

bool ParseNumber(const std::string& word, long lo, long hi, long* out) {
  errno = 0;
  char* end = nullptr;
  // Base 0 accepts decimal, 0x hex and leading-zero octal. errno catches overflow, *end rejects
  // trailing characters, and lo and hi bound the range.
  const long v = std::strtol(word.c_str(), &end, 0);
  if (word.empty() || errno != 0 || *end != 0 || v < lo || v > hi) return false;
  *out = v;
  return true;
}

bool KnownCall(const std::string& name) {
  for (const char* const* c = kStandinCalls; *c; ++c) {
    if (name == *c) return true;
  }
  return false;
}

}  // namespace

bool ParseStandinConfig(const std::string& text, StandinConfig* out, std::string* error) {
  *out = StandinConfig();
  std::istringstream lines(text);
  std::string line;
  int number = 0;
  while (std::getline(lines, line)) {
    ++number;
    if (const auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string word; words >> word;) w.push_back(word);
    if (w.empty()) continue;
    auto fail = [&](const std::string& why) {
      *error = "line " + std::to_string(number) + ": " + why;
      return false;
    };
    if (w[0] == "terminal") {
      long v[6];
      if (w.size() != 7) return fail("terminal needs: type in_offset out_offset in_size out_size channels");
      static constexpr long kMax[6] = {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFF};
      for (int i = 0; i < 6; ++i) {
        if (!ParseNumber(w[i + 1], 0, kMax[i], &v[i])) return fail("bad number " + w[i + 1]);
      }
      // Checked after the numbers, so a 256th terminal line fails even when it is well-formed.
      if (out->terminals.size() >= kMaxTerminals) return fail("more than 255 terminals");
      StandinTerminal t;
      t.type = static_cast<uint16_t>(v[0]);
      t.info = {static_cast<uint16_t>(v[1]), static_cast<uint16_t>(v[2]),
                static_cast<uint16_t>(v[3]), static_cast<uint16_t>(v[4]),
                static_cast<uint8_t>(v[5])};
      out->terminals.push_back(t);
    } else if (w[0] == "fail") {
      // fail CALL [COUNT [after N]]
      long count = -1, after = 0;
      // Four words would be a count plus "after" with no N, so only two, three or five words pass.
      if (w.size() < 2 || w.size() == 4 || w.size() > 5 || !KnownCall(w[1])) {
        return fail("fail needs a known call name, then optionally a count and \"after N\"");
      }
      if (w.size() >= 3 && !ParseNumber(w[2], 1, 1'000'000'000, &count)) return fail("bad count");
      if (w.size() == 5 && (w[3] != "after" || !ParseNumber(w[4], 1, 1'000'000'000, &after))) {
        return fail("bad \"after N\"");
      }
      // A count left at -1 means every call fails; a later line for the same call replaces the
      // count.
      out->faults[w[1]] = static_cast<int>(count);
      // Example: "fail read 2 after 3" stores faults[read] = 2 and fault_after[read] = 3.
      if (after > 0) out->fault_after[w[1]] = static_cast<int>(after);
    } else if (w[0] == "stall") {
      // stall CALL MS [COUNT]: the call waits MS milliseconds first.
      static const std::string kImageCalls[] = {"read_start", "read", "read_end",
                                                "write_start", "write", "write_end"};
      long ms = 0, count = -1;
      if (w.size() < 3 || w.size() > 4 ||
          std::find(std::begin(kImageCalls), std::end(kImageCalls), w[1]) == std::end(kImageCalls)) {
        return fail("stall needs a process image call and milliseconds");
      }
      // At most 600,000 ms, ten minutes per stalled call; a count left at -1 stalls every call.
      if (!ParseNumber(w[2], 1, 600'000, &ms)) return fail("bad milliseconds");
      if (w.size() == 4 && !ParseNumber(w[3], 1, 1'000'000'000, &count)) return fail("bad count");
      out->stalls[w[1]] = {static_cast<int>(ms), static_cast<int>(count)};
    } else {
      return fail("unknown keyword " + w[0]);
    }
  }
  return true;
}

}  // namespace kelva::platform
