// Times the timezone list install (sign-in, file session, the whole job:
// list read, clock tool, lock, backup copies, new files, moves, sync, check)
// on one simulated controller against copying the same three files to it
// with OpenSSH's scp (one connection). Between rounds the controller's old
// files are moved back from their .kelva-prev copies, so every round installs
// for real. Run inside the simulated PC's network namespace (see
// bench/README.md); not run by tests.
//
// usage: kelva-bench-zones HOST [ROUNDS]
// The controller must accept root with an empty password (OpenSSH's "none"
// authentication succeeds there) and offer the firmware's short list.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bench/timing.h"
#include "internal/configure/job.h"
#include "internal/configure/timezone_install.h"
#include "internal/timezone/timezone.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace kelva;

using bench::Median;
using bench::Sh;

double Secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: kelva-bench-zones HOST [ROUNDS]\n");
    return 2;
  }
  const std::string host = argv[1];
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;

  char dirTmpl[] = "/tmp/kelva-bench-zones-XXXXXX";
  const std::string work = mkdtemp(dirTmpl);
  const std::map<std::string, std::string_view> files = {{"zoneinfos", timezone::CarriedList()},
                                                         {"allzones", timezone::CarriedList()},
                                                         {"zoneinfo.tar.bz2", timezone::CarriedArchive()}};
  std::string local;
  for (const auto& [name, data] : files) {
    std::ofstream(work + "/" + name, std::ios::binary).write(data.data(), std::streamsize(data.size()));
    local += " " + work + "/" + name;
  }
  const std::string opts = "-o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR "
                           "-o BatchMode=yes ";
  const std::string target = "root@" + host;
  const std::string master = opts + "-o ControlPath=" + work + "/cm ";
  if (!Sh("ssh " + master + "-o ControlMaster=yes -o ControlPersist=yes -N -f " + target)) return 1;
  // The controller's files as they were, again: outside the timing.
  const std::string putBack =
      "ssh " + master + target +
      " 'cd /usr/share/zoneinfo && for f in zoneinfos allzones zoneinfo.tar.bz2; do mv -f $f.kelva-prev $f; done'";
  if (!Sh("ssh " + master + target + " 'mkdir -p /tmp/kelva-bench-zones && cp -p /usr/share/zoneinfo/zoneinfos "
          "/usr/share/zoneinfo/allzones /usr/share/zoneinfo/zoneinfo.tar.bz2 /tmp/kelva-bench-zones/'")) {
    return 1;
  }

  const configure::Dialer dial = configure::SSHDialer(nullptr);
  std::map<std::string, std::vector<double>> steps;
  auto install = [&]() -> double {
    auto t0 = Clock::now(), mark = t0;
    std::string step;
    std::string outcome = configure::RunJob(host, remote::Login{}, dial, configure::InstallTimezoneList,
                                            [&](const model::Event& e) {
                                              if (e.State == "running") {
                                                if (step.empty()) steps["sign-in"].push_back(Secs(Clock::now() - t0));
                                                step = e.Step;
                                                mark = Clock::now();
                                              } else if (e.Step == step) {
                                                steps[step].push_back(Secs(Clock::now() - mark));
                                              }
                                              if (!e.Outcome.empty() && e.Outcome != "success") {
                                                std::fprintf(stderr, "install: %s %s (%s)\n", e.Outcome.c_str(),
                                                             e.OutcomeMessage.c_str(), e.Detail.c_str());
                                              }
                                            });
    const double s = Secs(Clock::now() - t0);
    if (outcome != "success") std::exit(1);
    return s;
  };
  auto scp = [&]() -> double {
    auto t0 = Clock::now();
    bool ok = Sh("scp -q " + opts + local + " " + target + ":/tmp/kelva-bench-zones/");
    const double s = Secs(Clock::now() - t0);
    if (!ok) std::exit(1);
    return s;
  };

  std::printf("three files, %zu + %zu + %zu bytes, to %s\n", timezone::CarriedList().size(),
              timezone::CarriedList().size(), timezone::CarriedArchive().size(), host.c_str());
  install();
  Sh(putBack);
  steps.clear();
  std::vector<double> ours, theirs;
  for (int i = 0; i < rounds; ++i) {
    ours.push_back(install());
    Sh(putBack);
    theirs.push_back(scp());
  }
  const double r = Median(ours), s = Median(theirs);
  std::printf("InstallTimezoneList:  median %.3f s over %d rounds (min %.3f, max %.3f)\n", r, rounds,
              *std::min_element(ours.begin(), ours.end()), *std::max_element(ours.begin(), ours.end()));
  for (const char* step : {"sign-in", "preflight", "backup", "apply", "check"}) {
    if (!steps[step].empty()) std::printf("  %-10s median %.3f s\n", step, Median(steps[step]));
  }
  std::printf("scp of the three files: median %.3f s over %d rounds (min %.3f, max %.3f)\n", s, rounds,
              *std::min_element(theirs.begin(), theirs.end()), *std::max_element(theirs.begin(), theirs.end()));
  std::printf("ratio install/scp:    %.2f\n", r / s);

  Sh("ssh " + master + target + " 'rm -rf /tmp/kelva-bench-zones'");
  Sh("ssh " + master + "-O exit " + target + " 2>/dev/null");
  Sh("rm -rf " + work);
  return 0;
}
