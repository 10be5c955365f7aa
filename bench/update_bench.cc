// Times a full web update by the engine against the same transfers done with
// OpenSSH's sftp/scp/ssh, on one simulated controller. Run inside the
// simulated PC's network namespace (see bench/README.md); not run by tests.
//
// usage: kelva-bench-update HOST [ROUNDS]   (HOST "-": print the package's sizes only)
// The controller must accept root with an empty password (OpenSSH's "none"
// authentication succeeds there, so no password has to be typed).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench/package_gen.h"
#include "internal/archive/archive.h"
#include "internal/engine/engine.h"

namespace {

using Clock = std::chrono::steady_clock;

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

bool Sh(const std::string& cmd) {
  if (std::system(cmd.c_str()) == 0) return true;
  std::fprintf(stderr, "failed: %s\n", cmd.c_str());
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: kelva-bench-update HOST [ROUNDS]\n");
    return 2;
  }
  const std::string host = argv[1];
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const std::string pkg = kelva::bench::RealisticPackage("14.33");
  auto info = kelva::archive::Inspect(pkg);
  if (!info) {
    std::fprintf(stderr, "package: %s\n", info.error().message().c_str());
    return 1;
  }
  size_t installed = 0;
  auto entries = kelva::archive::ReadEntries(pkg);
  for (const auto& e : *entries) installed += e.data.size();
  std::printf("package: %zu bytes compressed, %zu bytes installed, %zu files\n", pkg.size(), installed,
              entries->size() - std::count_if(entries->begin(), entries->end(), [](const auto& e) {
                return e.kind == kelva::archive::Entry::Kind::kDirectory;
              }));
  if (host == "-") return 0;  // sizes only

  auto engineRun = [&]() -> double {
    kelva::engine::Options o;
    o.Host = host;
    o.Archive = pkg;
    std::string outcome, detail;
    o.OnProgress = [&](const kelva::model::Event& e) {
      if (!e.Outcome.empty()) {
        outcome = e.Outcome;
        detail = e.Message + " " + e.Detail;
      }
    };
    auto t0 = Clock::now();
    kelva::engine::Run({}, o);
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (outcome != "success") {
      std::fprintf(stderr, "engine run ended %s: %s\n", outcome.c_str(), detail.c_str());
      std::exit(1);
    }
    return s;
  };

  // The same transfers with OpenSSH over one shared connection: read the
  // tree, pack it locally, store it, upload the package, unpack, read the
  // tree again and hash it.
  char dirTmpl[] = "/tmp/kelva-bench-XXXXXX";
  const std::string work = mkdtemp(dirTmpl);
  { std::ofstream(work + "/pkg.tar.gz", std::ios::binary) << pkg; }
  const std::string opts = "-o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR "
                           "-o BatchMode=yes -o ControlPath=" + work + "/cm ";
  const std::string target = "root@" + host;
  if (!Sh("ssh " + opts + "-o ControlMaster=yes -o ControlPersist=yes -N -f " + target)) return 1;
  auto opensshRun = [&]() -> double {
    auto t0 = Clock::now();
    bool ok = Sh("rm -rf " + work + "/tree " + work + "/check && mkdir -p " + work + "/tree " + work + "/check") &&
              Sh("sftp -q " + opts + "-b - " + target + " >/dev/null <<'EOF'\nget -r /var/www/KELVA/. " + work +
                 "/tree\nEOF") &&
              Sh("tar -C " + work + "/tree --exclude='*.db' -czf " + work + "/backup.tar.gz .") &&
              Sh("ssh " + opts + target + " df -Pk /var/www >/dev/null") &&
              Sh("scp -q " + opts + work + "/backup.tar.gz " + target + ":/var/www/KELVA-backup-bench.tar.gz") &&
              Sh("scp -q " + opts + work + "/pkg.tar.gz " + target + ":/tmp/kelva-update.tar.gz") &&
              Sh("ssh " + opts + target + " 'tar -C /var/www/KELVA -xzf /tmp/kelva-update.tar.gz && rm -f "
                 "/tmp/kelva-update.tar.gz /var/www/KELVA-backup-bench.tar.gz'") &&
              Sh("sftp -q " + opts + "-b - " + target + " >/dev/null <<'EOF'\nget -r /var/www/KELVA/. " + work +
                 "/check\nEOF") &&
              Sh("cd " + work + "/check && find . -type f -exec sha256sum {} + >/dev/null");
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!ok) std::exit(1);
    return s;
  };

  engineRun();  // first install, so every measured round replaces the same tree
  std::vector<double> engine, openssh;
  for (int i = 0; i < rounds; ++i) {
    engine.push_back(engineRun());
    openssh.push_back(opensshRun());
  }
  Sh("ssh " + opts + "-O exit " + target + " 2>/dev/null");
  Sh("rm -rf " + work);
  const double e = Median(engine), o = Median(openssh);
  std::printf("engine update:  median %.3f s over %d rounds\n", e, rounds);
  std::printf("openssh tools:  median %.3f s over %d rounds\n", o, rounds);
  std::printf("ratio engine/openssh: %.2f\n", e / o);
  return 0;
}
