/*
 * Carries out the controller-side steps of an update through a command runner and a file session.
 * These steps measure free space, unpack with tar or a gzip pipe, check the directories an unpack
 * writes into, list databases, hash installed files and prune backups. The functions share no
 * state, and the caller sets their order. Command failures become errors that carry the command
 * and its trimmed output.
 */
#include "internal/engine/remote_steps.h"

#include <set>

#include "internal/base/crypto.h"
#include "internal/base/format.h"
#include "internal/engine/paths.h"
#include "internal/remote/format.h"
#include "internal/remote/probe.h"

namespace kelva::engine {
namespace {

struct Ran {
  std::string cmd;
  base::Error err;
  std::string output;
  bool timedOut = false;
};

// Runs cmd within kTarLimit and folds any failure into r.err. A transport error takes precedence
// over the exit code. A negative Code means the process left no exit status, which gets its own
// message.
Ran RunOne(remote::CommandRunner& run, const std::string& cmd) {
  Ran r{cmd};
  base::Error err;
  remote::Result res = run.RunTimeout(cmd, kTarLimit, &err);
  // A command stopped for printing too much may go on like one stopped at
  // its limit.
  r.timedOut = res.TimedOut || err.As<remote::OutputTooLong>() != nullptr;
  // The controller's words go into the event's detail, one line per command.
  r.output = base::BlankControls(base::TrimSpace(res.Stdout + res.Stderr));
  if (err) {
    r.err = err;
  } else if (!res.OK()) {
    r.err = base::Error(res.Code >= 0 ? "Process exited with status " + std::to_string(res.Code)
                                      : std::string("Process ended without an exit status"));
  }
  return r;
}

std::string Describe(const Ran& r) { return r.cmd + ": " + r.err.message() + "\n" + r.output; }

}  // namespace

// Each df form is tried in turn. A failed command, or output that AvailableBytes cannot parse,
// moves on to the next form, so when both fail the second one's error is returned.
base::Expected<int64_t> freeBytes(remote::CommandRunner& run) {
  base::Error last;
  for (const char* cmd : {"df -Pk /var/www", "df -k /var/www"}) {
    auto out = run.OutputTimeout(cmd, kDfLimit);
    if (!out) {
      last = out.error();
      continue;
    }
    auto free = remote::AvailableBytes(*out);
    if (free) return *free;
    last = free.error();
  }
  return last;
}

// Success returns a default Unpacked with an empty error. A first tar that timed out is never
// followed by the second and is reported with mayStillRun set. Otherwise only the second command's
// time-out decides mayStillRun, since the first has already finished.
Unpacked extractArchive(remote::CommandRunner& run, const std::string& path) {
  if (!allowedArchive(path)) return {refusedArchive(), false};
  Ran first = RunOne(run, std::string("tar -C ") + kRoot + " -xzf " + path);
  if (!first.err) return {};
  if (first.timedOut) {
    return {base::Error(Describe(first) + "\nnot unpacking again while the first tar may still run"), true};
  }
  Ran second = RunOne(run, "gzip -dc " + path + " | tar -C " + kRoot + " -xf -");
  if (!second.err) return {};
  return {base::Error(Describe(first) + "\n" + Describe(second)), second.timedOut};
}

// Example: names {"a/b/c", "a/d/"} give "a", "a/b", "a/d". The set drops the repeated "a" while
// the vector keeps first-seen order. A leading "/" yields an empty prefix, which is skipped.
std::vector<std::string> dirsWritten(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& name : names) {
    // Every proper prefix ending before a "/" is a directory written into;
    // a directory entry ("a/b/") names itself as well.
    for (size_t i = name.find('/'); i != std::string::npos; i = name.find('/', i + 1)) {
      std::string dir = name.substr(0, i);
      if (!dir.empty() && seen.insert(dir).second) out.push_back(dir);
    }
  }
  return out;
}

base::Error checkDirs(remote::FileSession& fs, const std::vector<std::string>& names) {
  for (const auto& dir : dirsWritten(names)) {
    const std::string path = std::string(kRoot) + "/" + dir;
    // Lstat does not follow a final symbolic link, so a link standing where a directory is
    // expected is reported as not a directory instead of its target being checked.
    auto info = fs.Lstat(path);
    if (!info) {
      if (remote::FileMissing(info.error())) continue;
      return base::Error::Wrap(path, info.error());
    }
    if (!info->IsDir()) return base::Error(path + " is not a directory");
  }
  return {};
}

base::Expected<std::vector<std::string>> existingDataFiles(remote::FileSession& fs) {
  std::vector<std::string> out;
  for (const char* db : kDatabases) {
    auto info = fs.Stat(std::string(kRoot) + "/" + db);
    if (info) {
      out.push_back(db);
    } else if (!remote::FileMissing(info.error())) {
      return info.error();
    }
  }
  return out;
}

base::Expected<std::string> hashRemote(remote::FileSession& fs, const std::string& path) {
  auto in = fs.Open(path);
  if (!in) return in.error();
  base::Sha256Stream sum;
  std::string buf(32 * 1024, '\0');
  for (;;) {
    auto n = (*in)->Read(buf.data(), buf.size());
    if (!n) return n.error();
    if (*n == 0) break;
    sum.Update(std::string_view(buf.data(), *n));
  }
  return sum.FinishHex();
}

base::Error verifyTree(remote::FileSession& fs, const archive::Info& info,
                       const std::vector<std::string>& databases) {
  // Stops at the first file that cannot be read or differs. The version and database checks run
  // only once every listed file matches.
  for (const auto& [rel, digest] : info.Files) {
    auto got = hashRemote(fs, std::string(kRoot) + "/" + rel);
    if (!got) return base::Error::Wrap(rel, got.error());
    if (*got != digest) return base::Error(rel + " does not match this package");
  }
  auto version = remote::ReadUIVersion(fs);
  if (!version) return version.error();
  if (*version != info.Version) {
    return base::Error("installed version is " + base::Quote(*version) + ", package is " + base::Quote(info.Version));
  }
  for (const auto& db : databases) {
    if (!fs.Stat(std::string(kRoot) + "/" + db)) return base::Error(db + " is missing after install");
  }
  return {};
}

void pruneBackups(remote::FileSession& fs, const std::string& keep) {
  // An unreadable directory skips pruning silently. Entries are compared as full kWebDir + "/" +
  // name paths, so keep must be spelled that way to be spared.
  auto list = fs.ReadDir(kWebDir);
  if (!list) return;
  for (const auto& info : *list) {
    if (info.IsDir()) continue;
    const std::string path = std::string(kWebDir) + "/" + info.Name;
    if (path != keep && isBackupPath(path)) (void)fs.Remove(path);
  }
}

}  // namespace kelva::engine
