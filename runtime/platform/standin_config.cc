#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "runtime/platform/standin.h"

namespace kelva::platform {

const char* const kStandinCalls[] = {
    "init",        "list",        "open",        "state",       "push",        "push_result",
    "read_start",  "read",        "read_end",    "write_start", "write",       "write_end",
    "kbus_create", "kbus_status", "kbus_info",   "kbus_list",   "retain_open", nullptr};

namespace {

bool ParseNumber(const std::string& word, long lo, long hi, long* out) {
  errno = 0;
  char* end = nullptr;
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
      if (out->terminals.size() >= kMaxTerminals) return fail("more than 255 terminals");
      StandinTerminal t;
      t.type = static_cast<uint16_t>(v[0]);
      t.info = {static_cast<uint16_t>(v[1]), static_cast<uint16_t>(v[2]),
                static_cast<uint16_t>(v[3]), static_cast<uint16_t>(v[4]),
                static_cast<uint8_t>(v[5])};
      out->terminals.push_back(t);
    } else if (w[0] == "fail") {
      long count = -1;
      if (w.size() < 2 || w.size() > 3 || !KnownCall(w[1])) return fail("fail needs a known call name");
      if (w.size() == 3 && !ParseNumber(w[2], 1, 1'000'000'000, &count)) return fail("bad count");
      out->faults[w[1]] = static_cast<int>(count);
    } else {
      return fail("unknown keyword " + w[0]);
    }
  }
  return true;
}

}  // namespace kelva::platform
