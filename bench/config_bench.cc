// Times a whole settings read (configure::ReadController, the work of
// GetConfigStatus: sign-in, file session, the nine commands, two links and
// seven files) against the same work done with OpenSSH over one shared
// connection (ControlMaster): the master's sign-in, the nine commands as
// nine ssh calls, the links and files in a tenth. Prints the medians and
// the ratio. Run inside the simulated PC's network namespace (see
// bench/README.md); not run by tests.
//
// usage: kelva-bench-config HOST [ROUNDS]
// The root password comes from $KELVA_BENCH_PASSWORD (empty when unset); it
// reaches ssh through SSH_ASKPASS from a file only this process can read.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/timing.h"
#include "internal/configure/settings.h"

namespace {

using Clock = std::chrono::steady_clock;

bool Sh(const std::string& cmd) {
  if (std::system((cmd + " >/dev/null 2>&1").c_str()) == 0) return true;
  std::fprintf(stderr, "failed: %s\n", cmd.c_str());
  return false;
}

// As the reader, a missing link or file does not stop the step.
constexpr char kFilesStep[] =
    "cd /etc/lighttpd; readlink mode.conf; readlink tls.conf; for f in lighttpd.conf mode_http.conf "
    "mode_https.conf mode_http+https.conf mode_off.conf tls-standard.conf tls-strong.conf; do head -c 65536 \"$f\"; "
    "done; exit 0";

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: kelva-bench-config HOST [ROUNDS]\n");
    return 2;
  }
  const std::string host = argv[1];
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
  const char* pw = std::getenv("KELVA_BENCH_PASSWORD");
  const std::string password = pw ? pw : "";

  char tmpl[] = "/tmp/kelva-bench-config-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string dir = tmpl;
  {
    std::ofstream(dir + "/password") << password << "\n";
    std::ofstream(dir + "/askpass") << "#!/bin/sh\nexec cat " << dir << "/password\n";
  }
  chmod((dir + "/password").c_str(), 0600);
  chmod((dir + "/askpass").c_str(), 0700);
  const std::string ssh = "env SSH_ASKPASS=" + dir + "/askpass SSH_ASKPASS_REQUIRE=force DISPLAY=none ssh -F none" +
                          " -o UserKnownHostsFile=" + dir + "/known_hosts -o StrictHostKeyChecking=accept-new" +
                          " -o ControlPath=" + dir + "/ctl";

  std::vector<double> ours, openssh;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    kelva::configure::ControllerRead r = kelva::configure::ReadController(
        host, {.Password = password, .HasPassword = !password.empty()}, std::chrono::system_clock::now());
    ours.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    if (!r.status.Error.empty()) {
      std::fprintf(stderr, "read: %s (%s)\n", r.status.Error.c_str(), r.status.Detail.c_str());
      return 1;
    }
    if (i == 0) {
      std::printf("read: layout %s, profile %s, mode %s, lighttpd %s, openssl %s\n", r.status.Layout.c_str(),
                  r.status.TLSProfile.c_str(), r.status.WebMode.c_str(), r.status.Lighttpd.c_str(),
                  r.status.OpenSSL.c_str());
    }

    t0 = Clock::now();
    bool ok = Sh("setsid -w " + ssh + " -o ControlMaster=yes -o ControlPersist=yes -fN root@" + host);
    for (std::string_view cmd : kelva::configure::kReadCommands) {
      ok = ok && Sh(ssh + " root@" + host + " '" + std::string(cmd) + "'");
    }
    ok = ok && Sh(ssh + " root@" + host + " '" + kFilesStep + "'");
    Sh(ssh + " -O exit root@" + host);
    openssh.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    if (!ok) return 1;
  }
  std::filesystem::remove_all(dir);
  const double o = kelva::bench::Median(ours), s = kelva::bench::Median(openssh);
  std::printf("GetConfigStatus read %.3f s, OpenSSH (ControlMaster) %.3f s, median of %d: ratio %.2f\n", o, s,
              rounds, o / s);
  return 0;
}
