/*
 * Turns byte counts into short KB or MB text and reads the free space from df output.
 * AvailableBytes splits the text into trimmed, non-empty lines. It finds the "Available" column in
 * the first line and reads that column of the last line. It then converts kibibytes to bytes,
 * refusing any result that would overflow int64_t.
 */
#include "internal/remote/format.h"

#include <cstdint>
#include <charconv>
#include <string>
#include <vector>

#include "internal/base/format.h"

namespace kelva::remote {

std::string FormatBytes(int64_t n) {
  // Integer division truncates: 5000000 / 1048576 gives "4 MB". Negative counts always take the KB
  // branch, so -2048 gives "-2 KB".
  if (n >= 1048576) return std::to_string(n / 1048576) + " MB";
  return std::to_string(n / 1024) + " KB";
}

base::Expected<int64_t> AvailableBytes(std::string_view dfOutput) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start <= dfOutput.size()) {
    size_t nl = dfOutput.find('\n', start);
    std::string_view line = dfOutput.substr(start, nl == std::string_view::npos ? dfOutput.npos : nl - start);
    line = base::TrimSpace(line);
    if (!line.empty()) lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  // A header and at least one data line are needed; blank and whitespace-only lines were already
  // dropped.
  if (lines.size() < 2) return base::Error("df output is incomplete");
  std::vector<std::string> header = base::Fields(lines.front());
  size_t column = header.size();
  for (size_t i = 0; i < header.size(); ++i) {
    if (header[i] == "Available") {
      column = i;
      break;
    }
  }
  if (column == header.size()) return base::Error("df output has no Available column");
  std::vector<std::string> last = base::Fields(lines.back());
  if (column >= last.size()) return base::Error("df output is incomplete");
  std::string_view field = last[column];
  // A single leading '+' is skipped because from_chars refuses it; a second '+' is caught by the
  // check below.
  std::string_view digits = field.substr(field[0] == '+' ? 1 : 0);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Checked before the general failure so that too many digits get their own message.
  if (ec == std::errc::result_out_of_range) {
    return base::Error("df output: number out of range: " + base::Quote(field));
  }
  // Trailing text such as "12x" leaves end short of the field end. "-5" parses as a negative
  // number and reaches the sign check below.
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty() ||
      digits[0] == '+') {
    return base::Error("df output: invalid number: " + base::Quote(field));
  }
  if (value < 0) return base::Error("df reported negative space");
  // INT64_MAX / 1024 is 9007199254740991, so 9223372036854775807 KiB is refused here.
  if (value > INT64_MAX / 1024) {
    return base::Error("df reported more space than can be counted");
  }
  return value * 1024;
}

}  // namespace kelva::remote
