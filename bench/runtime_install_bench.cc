// Times the runtime install up to the start of its watch (sign-in, the
// health read and refusals, the event-log mark and the lock, the backup of
// the previous program and both databases, the new program sent and read
// back, the stop, the move and the launcher) on one simulated controller,
// against the same work done with OpenSSH's ssh and scp over one
// ControlMaster connection. Every round installs for real (as a reinstall);
// the watch that follows is short and not timed. Run inside the simulated
// PC's network namespace of the runtime plant (see bench/README.md); not run
// by tests. Needs a simulation build (it sends the native runtime it carries).
//
// usage: kelva-bench-runtime HOST [ROUNDS]
// The controller must accept root with an empty password, run cropctlbasic
// and start it with /etc/init.d/runtime.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bench/timing.h"
#include "internal/archive/runtime.h"
#include "internal/configure/runtime_install.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using namespace kelva;

using bench::Median;
using bench::Sh;

double Secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: kelva-bench-runtime HOST [ROUNDS]\n");
    return 2;
  }
  const std::string host = argv[1];
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;

  const std::string dir = KELVA_CARRIED_RUNTIME_DIR;
  const std::string program = ReadFile(dir + "/cropctlbasic");
  archive::LoadedRuntime carried = archive::LoadRuntime(ReadFile(dir + "/manifest.json"), program);
  if (!carried.Loaded) {
    std::fprintf(stderr, "the carried runtime in %s: %s\n", dir.c_str(),
                 carried.Err ? carried.Err.message().c_str() : "none");
    return 1;
  }

  char dirTmpl[] = "/tmp/kelva-bench-runtime-XXXXXX";
  const std::string work = mkdtemp(dirTmpl);
  const std::string opts = "-o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR "
                           "-o BatchMode=yes ";
  const std::string target = "root@" + host;
  const std::string master = opts + "-o ControlPath=" + work + "/cm ";
  const std::string ssh = "ssh " + master + target + " ";
  const std::string scp = "scp -q " + master;
  // Outside the timing: the backups of the round go, and the runtime must
  // run again before the next one starts.
  const std::string tidy = "ssh " + opts + target +
                           " 'rm -rf /root/kelva-deploy /root/kelva-bench; i=0; "
                           "until pidof cropctlbasic >/dev/null; do [ $i -lt 50 ] || exit 1; sleep 0.1; i=$((i+1)); done'";

  std::map<std::string, std::vector<double>> steps;
  auto ours = [&]() -> double {
    const auto t0 = Clock::now();
    auto mark = t0;
    std::string step;
    double watchStart = -1;
    configure::RuntimeInstallRequest request{
        .Program = program,
        .Info = carried.Info,
        .Updater = "bench",
        .Now = std::chrono::system_clock::now(),
        .Reinstall = true,
        .Emit =
            [&](const model::Event& e) {
              if (e.State == "running") {
                if (step.empty()) steps["sign-in"].push_back(Secs(Clock::now() - t0));
                if (e.Step == "check" && watchStart < 0) watchStart = Secs(Clock::now() - t0);
                // A step may say "running" more than once: timed from its first.
                if (e.Step != step) mark = Clock::now();
                step = e.Step;
              } else if (e.Step == step) {
                steps[step].push_back(Secs(Clock::now() - mark));
              }
              if (!e.Outcome.empty() && e.Outcome != "success") {
                std::fprintf(stderr, "install: %s %s (%s)\n", e.Outcome.c_str(), e.OutcomeMessage.c_str(),
                             e.Detail.c_str());
              }
            },
        .Watch = 1s,
        .Poll = 1s,
    };
    const std::string outcome =
        configure::RunRuntimeInstall(host, remote::Login{}, configure::SSHRuntimeDialer(), request);
    if (outcome != "success" || watchStart < 0) std::exit(1);
    return watchStart;
  };
  // The same work with OpenSSH: the reads the install's preflight makes,
  // the previous program fetched and saved beside the databases' copies,
  // the new program sent and its digest read, the stop, the move, the start.
  const std::string local = work + "/cropctlbasic";
  std::ofstream(local, std::ios::binary).write(program.data(), std::streamsize(program.size()));
  chmod(local.c_str(), 0755);  // scp gives the copy these bits
  auto theirs = [&]() -> double {
    const auto t0 = Clock::now();
    bool ok = Sh("ssh " + master + "-o ControlMaster=yes -o ControlPersist=yes -N -f " + target) &&
              Sh(ssh + "'df -Pk /usr/bin /var/www; pidof cropctlbasic; ls /etc/init.d /etc/rc.d 2>/dev/null; "
                       "sqlite3 -readonly /var/www/KELVA/test.db \"PRAGMA quick_check\"; "
                       "sqlite3 -readonly /var/www/KELVA/log.db \"SELECT max(Id) FROM AuditEvent\"' >/dev/null") &&
              Sh(scp + target + ":/usr/bin/cropctlbasic " + work + "/previous") &&
              Sh(ssh + "'mkdir -p -m 700 /root/kelva-bench/b'") &&
              Sh(scp + work + "/previous " + target + ":/root/kelva-bench/b/cropctlbasic") &&
              Sh(ssh + "'sqlite3 /var/www/KELVA/test.db \".backup /root/kelva-bench/b/test.db\" && "
                       "sqlite3 /var/www/KELVA/log.db \".backup /root/kelva-bench/b/log.db\"'") &&
              Sh(scp + local + " " + target + ":/usr/bin/cropctlbasic.new") &&
              Sh(ssh + "'sha256sum /usr/bin/cropctlbasic.new' >/dev/null") &&
              Sh(ssh + "'kill $(pidof cropctlbasic); sleep 0.5; while pidof cropctlbasic >/dev/null; do sleep 0.5; "
                       "done; mv -f /usr/bin/cropctlbasic.new /usr/bin/cropctlbasic && /etc/init.d/runtime'");
    Sh("ssh " + master + "-O exit " + target + " 2>/dev/null");
    const double s = Secs(Clock::now() - t0);
    if (!ok) std::exit(1);
    return s;
  };

  std::printf("runtime %s, %zu bytes, to %s\n", carried.Info.Version.c_str(), program.size(), host.c_str());
  ours();
  if (!Sh(tidy)) return 1;
  steps.clear();
  std::vector<double> a, b;
  for (int i = 0; i < rounds; ++i) {
    a.push_back(ours());
    if (!Sh(tidy)) return 1;
    b.push_back(theirs());
    if (!Sh(tidy)) return 1;
  }
  const double r = Median(a), s = Median(b);
  std::printf("install to its watch: median %.3f s over %d rounds (min %.3f, max %.3f)\n", r, rounds,
              *std::min_element(a.begin(), a.end()), *std::max_element(a.begin(), a.end()));
  for (const char* step : {"sign-in", "preflight", "backup", "stage", "switch"}) {
    if (!steps[step].empty()) std::printf("  %-10s median %.3f s\n", step, Median(steps[step]));
  }
  std::printf("OpenSSH ssh/scp:      median %.3f s over %d rounds (min %.3f, max %.3f)\n", s, rounds,
              *std::min_element(b.begin(), b.end()), *std::max_element(b.begin(), b.end()));
  std::printf("ratio install/OpenSSH: %.2f\n", r / s);
  Sh("rm -rf " + work);
  return 0;
}
