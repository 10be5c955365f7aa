// Small shared routines about sizes on a controller.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace kelva::remote {

// "%d MB" (count / 1048576) from 1 MiB up, else "%d KB" (count / 1024); both
// truncate towards zero.
std::string FormatBytes(int64_t n);

// The free bytes of one file system from the output of `df -k` or `df -Pk`:
// the field under the "Available" header, taken from the last non-empty line,
// times 1024. Errors: "df output is incomplete", "df output has no Available
// column", "df reported negative space", or the number's parse error.
base::Expected<int64_t> AvailableBytes(std::string_view dfOutput);

}  // namespace kelva::remote
