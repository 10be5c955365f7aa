// A realistic web package for the benchmarks: 39 files, about 2.5 MB
// installed and 1.7 MB compressed (PHP pages and scripts that compress well,
// fonts and images that do not). Deterministic.
#pragma once

#include <string>

namespace kelva::bench {

std::string RealisticPackage(const std::string& version);

}  // namespace kelva::bench
