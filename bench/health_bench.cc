// Times GetHealthStatus of the App on one simulated controller against the
// same remote operations done with OpenSSH over one shared connection
// (ControlMaster): the reader's commands, each on its own channel, and its
// file operations in one sftp batch. Then, optionally, the reader again with
// the controller running PROCESSES processes in all. Run inside the simulated
// PC's network namespace (see bench/README.md); not run by tests.
//
// usage: kelva-bench-health HOST [ROUNDS] [PROCESSES]
// The controller must accept root with an empty password (OpenSSH's "none"
// authentication succeeds there).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "app/core/app.h"
#include "app/core/real_controllers.h"
#include "bench/timing.h"
#include "internal/configure/health.h"
#include "internal/remote/sftp.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace kelva;

using bench::Median;
using bench::Sh;

// Wraps s in single quotes for the remote shell and turns each ' inside into '\'' (close, escaped
// quote, reopen), so it's becomes 'it'\''s'. ssh joins its arguments into one string for the
// remote shell, so this keeps each recorded command whole.
std::string ShellQuote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// The reader's operations, recorded while it reads through a real session.
class Recording : public configure::Health {
 public:
  // Forwards every call to inner, so the read runs for real against the controller, and records
  // each operation on the way; results and errors pass through unchanged.
  explicit Recording(configure::Health& inner) : inner_(inner) {}
  // Holds the commands in the order Run received them; each round replays them as one ssh call per
  // command.
  std::vector<std::string> commands;
  std::vector<std::string> batch;  // sftp batch lines doing the same file operations
  // Sum of the wall-clock time of every Run during the recorded read.
  double commandSecs = 0;
  // Holds the seconds and the first 60 characters of each command; it is sorted later so the three
  // slowest can be printed.
  std::vector<std::pair<double, std::string>> slowest;

  remote::Result Run(const std::string& cmd, std::chrono::nanoseconds limit, base::Error* err) override {
    commands.push_back(cmd);
    auto t0 = Clock::now();
    remote::Result r = inner_.Run(cmd, limit, err);
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    commandSecs += s;
    slowest.emplace_back(s, cmd.substr(0, 60));
    return r;
  }
  // The leading '-' lets sftp's batch mode go on past a failing line, so a probe for a missing
  // file does not end the batch. The file is fetched whole into /dev/null, and the line is
  // recorded even when inner Open fails.
  base::Expected<std::unique_ptr<remote::FileReader>> Open(const std::string& p) override {
    batch.push_back("-get " + p + " /dev/null");
    return inner_.Open(p);
  }
  base::Expected<std::vector<remote::FileInfo>> ReadDir(const std::string& p) override {
    batch.push_back("-ls -1 " + p);
    return inner_.ReadDir(p);
  }
  base::Expected<std::string> ReadLink(const std::string& p) override {
    batch.push_back("-ls -ld " + p);
    return inner_.ReadLink(p);
  }
  // ReadLink and Stat both become "ls -ld", which lists the entry itself rather than a directory's
  // contents.
  base::Expected<remote::FileInfo> Stat(const std::string& p) override {
    batch.push_back("-ls -ld " + p);
    return inner_.Stat(p);
  }

 private:
  configure::Health& inner_;
};

struct Session {
  std::unique_ptr<remote::Client> client;
  std::unique_ptr<remote::Sftp> sftp;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: kelva-bench-health HOST [ROUNDS] [PROCESSES]\n");
    return 2;
  }
  const std::string host = argv[1];
  // ROUNDS defaults to 7. PROCESSES defaults to 0, which skips the many-process phase.
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
  const int processes = argc > 3 ? std::atoi(argv[3]) : 0;

  app::RealControllers controllers;
  app::App::Options o;
  o.build = {"dev", "on"};
  // configDir always fails, and inspect answers an Info with Version "bench" for any input.
  o.configDir = []() -> base::Expected<std::string> { return base::Error("no host key store in the benchmark"); };
  o.inspect = [](std::string_view) -> base::Expected<archive::Info> { return archive::Info{.Version = "bench"}; };
  auto a = app::App::NewApp("", controllers, o);
  // Times one GetHealthStatus. An error, or a process state other than "running", exits with 1, so
  // no timing ever comes from a failed read.
  auto reader = [&]() -> double {
    auto t0 = Clock::now();
    model::HealthStatus h = a->GetHealthStatus(host);
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!h.Error.empty() || h.Process.State != "running") {
      std::fprintf(stderr, "health read: %s %s (state %s)\n", h.Error.c_str(), h.Detail.c_str(),
                   h.Process.State.c_str());
      std::exit(1);
    }
    return s;
  };

  // What the reader does on this controller.
  auto conn = remote::Dial(host, remote::Login{});
  if (!conn) {
    std::fprintf(stderr, "dial: %s\n", conn.error().message().c_str());
    return 1;
  }
  auto sftp = remote::OpenSftp(*conn->client);
  if (!sftp) return 1;
  // One read through Recording over sshHealth fixes the operation list that is replayed each
  // round; its time is printed as "one read".
  configure::sshHealth real(*conn->client, **sftp);
  Recording rec(real);
  auto t0 = Clock::now();
  configure::ReadHealth(rec, std::chrono::system_clock::now());
  const double recorded = std::chrono::duration<double>(Clock::now() - t0).count();
  (*sftp)->Close();
  conn->client.reset();

  // mkdtemp replaces the XXXXXX in place, so the template has to be a writable char array.
  char dirTmpl[] = "/tmp/kelva-bench-health-XXXXXX";
  const std::string work = mkdtemp(dirTmpl);
  {
    std::ofstream batch(work + "/batch");
    for (const auto& line : rec.batch) batch << line << "\n";
  }
  // BatchMode=yes keeps ssh from prompting. Every call shares the ControlPath socket in the work
  // dir, and the trailing space lets the next option or the target be appended directly.
  const std::string opts = "-o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR "
                           "-o BatchMode=yes -o ControlPath=" + work + "/cm ";
  const std::string target = "root@" + host;
  // Starts the master in the background (-f; -N runs no command). ControlPersist keeps it alive
  // after the launching process exits, so each later ssh and sftp reuses its connection and no
  // round pays for a handshake.
  if (!Sh("ssh " + opts + "-o ControlMaster=yes -o ControlPersist=yes -N -f " + target)) return 1;
  // Runs one sftp batch for all file operations, then one ssh per recorded command as its own
  // channel on the master. Output is discarded, and only sftp's exit status decides failure,
  // checked after the time is taken.
  auto openssh = [&]() -> double {
    auto t0 = Clock::now();
    // Commands may fail (a probe for a missing candidate): only the time counts.
    bool ok = Sh("sftp -q " + opts + "-b " + work + "/batch " + target + " >/dev/null 2>&1");
    for (const auto& cmd : rec.commands) {
      std::system(("ssh " + opts + target + " " + ShellQuote(cmd) + " >/dev/null 2>&1").c_str());
    }
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!ok) std::exit(1);
    return s;
  };

  std::printf("the reader on %s: %zu commands, %zu file operations; one read %.3f s, of it %.3f s in commands\n",
              host.c_str(), rec.commands.size(), rec.batch.size(), recorded, rec.commandSecs);
  // Reverse iterators sort in descending order; pairs compare by seconds first.
  std::sort(rec.slowest.rbegin(), rec.slowest.rend());
  for (size_t i = 0; i < rec.slowest.size() && i < 3; ++i) {
    std::printf("  %.3f s  %s\n", rec.slowest[i].first, rec.slowest[i].second.c_str());
  }
  // One untimed read comes first and is discarded, so whatever the first call costs beyond later
  // ones stays out of the medians.
  reader();
  std::vector<double> ours, theirs;
  // Alternating the two within each round lets slow drift on the controller affect both series
  // alike.
  for (int i = 0; i < rounds; ++i) {
    ours.push_back(reader());
    theirs.push_back(openssh());
  }
  const double r = Median(ours), s = Median(theirs);
  std::printf("GetHealthStatus:        median %.3f s over %d rounds (min %.3f, max %.3f)\n", r, rounds,
              *std::min_element(ours.begin(), ours.end()), *std::max_element(ours.begin(), ours.end()));
  std::printf("same with OpenSSH:      median %.3f s over %d rounds (min %.3f, max %.3f)\n", s, rounds,
              *std::min_element(theirs.begin(), theirs.end()), *std::max_element(theirs.begin(), theirs.end()));
  // A ratio above 1 means the reader took longer than OpenSSH.
  std::printf("ratio reader/openssh:   %.2f\n", r / s);

  if (processes > 0) {
    // Sleepers up to PROCESSES processes in all, ended by their PIDs afterwards.
    const std::string pids = "/tmp/kelva-bench-sleepers";
    // Counts the numeric /proc entries once, one per process, then starts detached sleepers until
    // the count reaches PROCESSES, appending each PID to the file emptied by ": >". With 80
    // processes and PROCESSES 1000, 920 sleepers start; if the count is already at or above the
    // target, none start. Each sleeper ends on its own after 900 s if the kill below never runs.
    Sh("ssh " + opts + target + " " +
       ShellQuote("n=$(ls /proc | grep -c '^[0-9]*$'); i=$n; : >" + pids + "; while [ $i -lt " +
                  std::to_string(processes) + " ]; do setsid sleep 900 </dev/null >/dev/null 2>&1 & echo $! >>" +
                  pids + "; i=$((i + 1)); done"));
    Sh("ssh " + opts + target + " " + ShellQuote("echo \"$(ls /proc | grep -c '^[0-9]*$') processes\""));
    std::vector<double> many;
    // Only the reader is timed under this load; the OpenSSH replay is not repeated.
    for (int i = 0; i < rounds; ++i) many.push_back(reader());
    // Ends the sleepers by their saved PIDs, so no other process on the controller is touched.
    Sh("ssh " + opts + target + " " + ShellQuote("kill $(cat " + pids + ") 2>/dev/null; rm -f " + pids));
    std::printf("GetHealthStatus with %d processes: median %.3f s over %d rounds (min %.3f, max %.3f)\n",
                processes, Median(many), rounds, *std::min_element(many.begin(), many.end()),
                *std::max_element(many.begin(), many.end()));
  }
  // -O exit asks the master to stop; then the work dir, with the batch file and the socket, is
  // removed.
  Sh("ssh " + opts + "-O exit " + target + " 2>/dev/null");
  Sh("rm -rf " + work);
  return 0;
}
