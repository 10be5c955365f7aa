// Times a whole TLS profile change to Strong on one simulated controller,
// step by step, beside the same controller commands and file transfers run
// over one OpenSSH connection (ControlMaster), with the same waits for the
// web pages and the same TLS checks from this PC in both. Prints the median
// of each step and of the whole, and the ratio. The controller is switched
// back to Standard between rounds (not timed). Run inside the simulated PC's
// network namespace (see bench/README.md); not run by tests.
//
// usage: KELVA_BENCH_PASSWORD=... kelva-bench-profile HOST [ROUNDS]
// (the password in the environment, not on a command line that ps shows)
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

#include "bench/timing.h"
#include "internal/configure/job.h"
#include "internal/configure/lock.h"
#include "internal/configure/profile.h"
#include "internal/configure/reach.h"
#include "internal/configure/settings.h"
#include "internal/tlsconf/settings.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace kelva;

const char* const kSteps[] = {"connect+preflight", "lock", "backup", "switch", "wait+check", "release"};

double Since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

using bench::Median;

bool Sh(const std::string& cmd) {
  int rc = std::system(cmd.c_str());
  if (rc != 0) std::fprintf(stderr, "exit %d: %s\n", WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, cmd.c_str());
  return rc == 0;
}

// Forwards to the job's device and times the lock's own calls in preflight
// (the folder, the exclusive create, the second look at the profile).
class TimingDevice : public configure::Device {
 public:
  explicit TimingDevice(configure::Device& d) : d_(d) {}
  double lock = 0;
  bool preflight = true;

  base::Error CreateExclusive(const std::string& p, const std::string& b, uint32_t m) override {
    return Time(p == configure::kLockPath, [&] { locked_ = true; return d_.CreateExclusive(p, b, m); });
  }
  base::Error MkdirAll(const std::string& p) override {
    return Time(p == configure::kJobDir, [&] { return d_.MkdirAll(p); });
  }
  base::Expected<configure::TimePoint> ModTime(const std::string& p) override { return d_.ModTime(p); }
  base::Expected<std::string> ReadFile(const std::string& p) override { return d_.ReadFile(p); }
  base::Expected<std::string> ReadWhole(const std::string& p) override { return d_.ReadWhole(p); }
  base::Expected<std::string> ReadLink(const std::string& p) override {
    return Time(locked_, [&] { return d_.ReadLink(p); });
  }
  base::Error Remove(const std::string& p) override { return d_.Remove(p); }
  configure::RunResult Run(const std::string& c, std::chrono::nanoseconds t) override { return d_.Run(c, t); }
  model::ConfigStatus Status(configure::TimePoint now) override { return d_.Status(now); }
  base::Error WriteFile(const std::string& p, const std::string& b, uint32_t m) override {
    return d_.WriteFile(p, b, m);
  }

 private:
  template <class F>
  std::invoke_result_t<F> Time(bool counted, F f) {
    auto t0 = Clock::now();
    auto r = f();
    if (counted && preflight) lock += Since(t0);
    return r;
  }
  configure::Device& d_;
  bool locked_ = false;
};

// The updater's change, with each step's time taken from its events.
std::map<std::string, double> Ours(const std::string& host, const std::string& password, std::string* outcome) {
  std::map<std::string, double> t;
  configure::PCReach reach(host);
  double lock = 0;
  auto start = Clock::now(), mark = start;
  auto step = [&](const char* name) {
    t[name] += Since(mark);
    mark = Clock::now();
  };
  configure::Dialer dial = configure::SSHDialer(configure::Read);
  *outcome = configure::RunJob(
      host, remote::Login{password, true, nullptr}, dial,
      [&](configure::Device& d, const configure::Progress& p) {
        TimingDevice timed(d);
        configure::ProfileChange change{.Action = "tls-strong", .Version = "bench", .Now = std::chrono::system_clock::now()};
        return configure::ChangeProfile(base::Context(), timed, reach, change, [&](const model::Event& e) {
          if (e.Step == "preflight" && e.State == "ok") {
            timed.preflight = false;
            lock = timed.lock;
          }
          p(e);
        });
      },
      [&](const model::Event& e) {
        if (e.Step == "preflight" && e.State == "ok") {
          step("connect+preflight");
          t["connect+preflight"] -= lock;
          t["lock"] = lock;
        }
        if (e.Step == "backup" && e.State == "ok") step("backup");
        if (e.Step == "apply" && e.State == "ok") step("switch");
        if (!e.Outcome.empty()) step("wait+check");
      });
  step("release");
  return t;
}

// The same work over OpenSSH: every controller command and file through one
// master connection, the waits and the checks with the same code as ours.
struct OpenSSH {
  std::string opts, target, work;

  bool Run(const std::string& cmd, std::string* out = nullptr) {
    std::string line = "ssh " + opts + target + " '" + cmd + "'";
    if (!out) return Sh(line + " >/dev/null");
    FILE* p = ::popen(line.c_str(), "r");
    char buf[4096];
    size_t n;
    out->clear();
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out->append(buf, n);
    return ::pclose(p) == 0;
  }
  bool Put(const std::string& path, const std::string& data) {
    std::string local = work + "/put";
    std::ofstream(local, std::ios::binary) << data;
    return Sh("ssh " + opts + target + " 'cat > " + path + " && chmod 600 " + path + "' < " + local);
  }
};

std::map<std::string, double> Theirs(OpenSSH& s) {
  std::map<std::string, double> t;
  configure::PCReach reach(s.target.substr(s.target.find('@') + 1));
  auto mark = Clock::now();
  auto step = [&](const char* name) {
    t[name] += Since(mark);
    mark = Clock::now();
  };
  std::string out;
  // connect + preflight: the master connection, the web wait, the ten read
  // commands, the links, the seven files, the TLS check.
  s.Run("true");
  reach.WaitWeb(base::Context(), std::chrono::seconds(10));
  for (const char* cmd : {"/etc/config-tools/get_typelabel_value ORDER",
                          "/etc/config-tools/get_coupler_details firmware-revision", "hostname",
                          "/usr/sbin/lighttpd -v", "/etc/config-tools/get_ssh_config state",
                          "/etc/config-tools/get_ssh_config root-access-state",
                          "/etc/config-tools/get_ssh_config password-request-state", "openssl version",
                          "openssl x509 -in /etc/lighttpd/https-cert.pem"}) {
    s.Run(cmd, &out);
  }
  s.Run("readlink /etc/lighttpd/mode.conf", &out);
  s.Run("readlink /etc/lighttpd/tls.conf", &out);
  for (std::string_view f : tlsconf::kKnownFiles) s.Run("cat /etc/lighttpd/" + std::string(f), &out);
  reach.Scan(base::Context());
  step("connect+preflight");
  s.Run("mkdir -p /etc/lighttpd/kelva && chmod 700 /etc/lighttpd/kelva && (set -C; echo taken > "
        "/etc/lighttpd/kelva/lock) && chmod 600 /etc/lighttpd/kelva/lock && readlink /etc/lighttpd/tls.conf");
  step("lock");
  // backup: the seven files and two links again, nine files written.
  std::map<std::string, std::string> files;
  for (std::string_view f : tlsconf::kKnownFiles) {
    s.Run("cat /etc/lighttpd/" + std::string(f), &out);
    files[std::string(f)] = out;
  }
  s.Run("readlink /etc/lighttpd/tls.conf", &out);
  s.Run("readlink /etc/lighttpd/mode.conf", &out);
  files["manifest.json"] = "{}\n";
  files["report.txt"] = std::string(2500, 'r');
  const std::string dir = "/etc/lighttpd/kelva/backup/19990101000000";
  s.Run("mkdir -p " + dir + " && chmod 700 /etc/lighttpd/kelva/backup " + dir);
  for (const auto& [name, data] : files) s.Put(dir + "/" + name, data);
  step("backup");
  // switch and read back (the lock rewritten first, as ours does).
  s.Put("/etc/lighttpd/kelva/lock", "taken\n");
  s.Run("/etc/config-tools/config_https_tls cipher-list=strong restart-webserver=YES");
  s.Run("/etc/config-tools/get_https_tls_config cipher-list", &out);
  step("switch");
  s.Put("/etc/lighttpd/kelva/lock", "taken\n");
  reach.WaitWeb(base::Context(), std::chrono::seconds(30));
  reach.Scan(base::Context());
  step("wait+check");
  s.Run("rm -f /etc/lighttpd/kelva/lock; rm -rf " + dir);
  step("release");
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  const char* pw = std::getenv("KELVA_BENCH_PASSWORD");
  if (argc < 2 || pw == nullptr) {
    std::fprintf(stderr, "usage: KELVA_BENCH_PASSWORD=... kelva-bench-profile HOST [ROUNDS]\n");
    return 2;
  }
  const std::string host = argv[1], password = pw;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  char tmpl[] = "/tmp/kelva-bench-profile-XXXXXX";
  const std::string work = ::mkdtemp(tmpl);
  {
    // The helper prints the variable; the password itself is never written down.
    std::ofstream(work + "/askpass") << "#!/bin/sh\nprintf '%s\\n' \"$KELVA_BENCH_PASSWORD\"\n";
    std::filesystem::permissions(work + "/askpass", std::filesystem::perms::owner_all);
  }
  OpenSSH s{"-o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR -o ControlPath=" +
                work + "/cm ",
            "root@" + host, work};
  auto standard = [&] {
    s.Run("[ \"$(readlink /etc/lighttpd/tls.conf)\" = tls-standard.conf ] || "
          "/etc/config-tools/config_https_tls cipher-list=standard restart-webserver=YES");
    configure::PCReach(host).WaitWeb(base::Context(), std::chrono::seconds(30));
  };

  std::map<std::string, std::vector<double>> ours, theirs;
  std::vector<double> ourTotal, theirTotal;
  for (int i = 0; i < rounds; ++i) {
    // A fresh master connection per round, opened with the password.
    Sh("SSH_ASKPASS=" + work + "/askpass SSH_ASKPASS_REQUIRE=force DISPLAY=none setsid -w ssh " + s.opts +
       "-o ControlMaster=yes -o ControlPersist=yes -N -f " + s.target + " </dev/null");
    standard();
    std::string outcome;
    auto t0 = Clock::now();
    auto a = Ours(host, password, &outcome);
    ourTotal.push_back(Since(t0));
    if (outcome != "success") std::fprintf(stderr, "round %d: the change ended %s\n", i + 1, outcome.c_str());
    standard();
    Sh("ssh " + s.opts + "-O exit " + s.target + " 2>/dev/null");
    Sh("SSH_ASKPASS=" + work + "/askpass SSH_ASKPASS_REQUIRE=force DISPLAY=none setsid -w ssh " + s.opts +
       "-o ControlMaster=yes -o ControlPersist=yes -N -f " + s.target + " </dev/null");
    t0 = Clock::now();
    auto b = Theirs(s);
    theirTotal.push_back(Since(t0));
    standard();
    Sh("ssh " + s.opts + "-O exit " + s.target + " 2>/dev/null");
    for (const char* st : kSteps) {
      ours[st].push_back(a[st]);
      theirs[st].push_back(b[st]);
    }
  }
  std::printf("%-18s %10s %10s %7s   (median of %d rounds)\n", "step", "updater s", "openssh s", "ratio", rounds);
  for (const char* st : kSteps) {
    double o = Median(ours[st]), t = Median(theirs[st]);
    std::printf("%-18s %10.3f %10.3f %7s\n", st, o, t, t > 0.0005 ? std::to_string(o / t).substr(0, 5).c_str() : "-");
  }
  const double o = Median(ourTotal), t = Median(theirTotal);
  std::printf("%-18s %10.3f %10.3f %7.3f\n", "whole change", o, t, t > 0 ? o / t : 0);
  std::filesystem::remove_all(work);
  return 0;
}
