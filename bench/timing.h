// Small helpers of the benchmarks.
#pragma once

#include <algorithm>
#include <vector>

namespace kelva::bench {

// The median of the samples (the upper one of an even count); 0 for none.
inline double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace kelva::bench
