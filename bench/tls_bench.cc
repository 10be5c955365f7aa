// Times the TLS check (tlsconf::Scan, the work of CheckTLS) against
// testssl.sh's protocol and cipher-category run and nmap's ssl-enum-ciphers
// script on the same controllers, and prints the medians and the ratios.
// Run inside the simulated PC's network namespace (see bench/README.md);
// not run by tests.
//
// usage: kelva-bench-tls [--rounds N] [--testssl-rounds N] HOST...
//        kelva-bench-tls --show HOST   (one check's report)
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/timing.h"
#include "internal/tlsconf/scan.h"

namespace {

using Clock = std::chrono::steady_clock;

double Timed(const std::string& cmd) {
  auto t0 = Clock::now();
  int rc = std::system((cmd + " >/dev/null 2>&1").c_str());
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  if (rc != 0) std::fprintf(stderr, "exit %d: %s\n", WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, cmd.c_str());
  return s;
}

std::string Summary(const kelva::model::TLSReport& r) {
  if (!r.Error.empty()) return r.Error;
  std::string s;
  for (const auto& p : r.Protocols) s += p.Name + (p.Accepted ? "+ " : "- ");
  for (const auto& p : r.Weak) s += p.Name + (p.Accepted ? "+ " : "- ");
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5, testsslRounds = 3;
  std::vector<std::string> hosts;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--show") && i + 1 < argc) {
      // One check, its report as the front end receives it.
      auto r = kelva::tlsconf::Scan(kelva::base::Context().WithTimeout(std::chrono::seconds(60)),
                                    std::string(argv[++i]) + ":443", std::chrono::system_clock::now());
      std::printf("%s\n", kelva::model::Json(r).dump(2).c_str());
      return 0;
    }
    if (!std::strcmp(argv[i], "--rounds") && i + 1 < argc) {
      rounds = std::atoi(argv[++i]);
    } else if (!std::strcmp(argv[i], "--testssl-rounds") && i + 1 < argc) {
      testsslRounds = std::atoi(argv[++i]);
    } else {
      hosts.push_back(argv[i]);
    }
  }
  if (hosts.empty() || rounds < 1 || testsslRounds < 1) {
    std::fprintf(stderr, "usage: kelva-bench-tls [--rounds N] [--testssl-rounds N] HOST...\n");
    return 2;
  }
  std::printf("%-14s %9s %9s %9s %12s %10s  %s\n", "host", "check s", "nmap s", "testssl s", "check/testssl",
              "check/nmap", "check's result");
  for (const std::string& host : hosts) {
    std::vector<double> ours, nmap, testssl;
    kelva::model::TLSReport report;
    for (int i = 0; i < rounds; ++i) {
      auto t0 = Clock::now();
      report = kelva::tlsconf::Scan(kelva::base::Context().WithTimeout(std::chrono::seconds(60)), host + ":443",
                                    std::chrono::system_clock::now());
      ours.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
      nmap.push_back(Timed("nmap -Pn -n --script ssl-enum-ciphers -p 443 " + host));
    }
    for (int i = 0; i < testsslRounds; ++i) {
      testssl.push_back(Timed("testssl --protocols --std --quiet --color 0 --warnings off --nodns min " + host +
                              ":443"));
    }
    using kelva::bench::Median;
    const double o = Median(ours), n = Median(nmap), t = Median(testssl);
    std::printf("%-14s %9.3f %9.3f %9.3f %12.4f %10.3f  %s\n", host.c_str(), o, n, t, t > 0 ? o / t : 0,
                n > 0 ? o / n : 0, Summary(report).c_str());
    std::fflush(stdout);
  }
  return 0;
}
