// Times the port sweep of a /24 in which nothing answers against its bound,
// (254 ÷ 16) × 0.3 s. Run inside a network namespace whose only private
// network is empty (bench/run-sweep does that); not run by tests.
#include <chrono>
#include <cstdio>

#include "internal/discover/prefix.h"
#include "internal/discover/scan.h"

int main() {
  auto prefixes = kelva::discover::LocalPrefixes();
  if (prefixes.empty()) {
    std::fprintf(stderr, "no private network to sweep\n");
    return 1;
  }
  size_t hosts = kelva::discover::SweepOrder(prefixes).size();
  int answered = 0;
  auto t0 = std::chrono::steady_clock::now();
  kelva::discover::Scan(
      {}, prefixes,
      [&](const std::string& h) {
        ++answered;
        return std::pair{kelva::model::Device{h}, false};
      },
      [](const kelva::model::Device&) {});
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double bound = 254.0 / 16 * 0.3;
  std::printf("swept %s: %zu hosts, %d answered, %.3f s; bound %.3f s; ratio %.3f\n",
              kelva::discover::Describe(prefixes).c_str(), hosts, answered, s, bound, s / bound);
  return 0;
}
