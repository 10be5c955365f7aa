// The process scan of the health reader and its file access.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <mutex>
#include <thread>

#include "internal/base/format.h"
#include "internal/configure/health.h"
#include "internal/remote/sftp.h"

namespace kelva::configure {
namespace {

constexpr int kWorkers = 6;
constexpr std::string_view kDeletedSuffix = " (deleted)";
// Linux reports process start times to programs in these ticks per second
// (USER_HZ, the same on every architecture the controllers use).
constexpr int64_t kTicksPerSecond = 100;

// A process id: a whole number above 0, digits only.
int ProcessId(const std::string& name) {
  if (name.empty() || name.size() > 9) return 0;
  int pid = 0;
  for (char c : name) {
    if (c < '0' || c > '9') return 0;
    pid = pid * 10 + (c - '0');
  }
  return pid;
}

base::Expected<std::string> ReadSmall(procFS& fs, const std::string& path, size_t limit) {
  auto reader = fs.Open(path);
  if (!reader) return reader.error();
  std::string out;
  char buf[4096];
  while (out.size() < limit) {
    auto n = (*reader)->Read(buf, std::min(sizeof buf, limit - out.size()));
    if (!n) return n.error();
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

}  // namespace

base::Expected<std::unique_ptr<remote::FileReader>> sftpFS::Open(const std::string& path) { return s_.Open(path); }
base::Expected<std::vector<remote::FileInfo>> sftpFS::ReadDir(const std::string& path) { return s_.ReadDir(path); }
base::Expected<std::string> sftpFS::ReadLink(const std::string& path) { return s_.ReadLink(path); }
base::Expected<remote::FileInfo> sftpFS::Stat(const std::string& path) { return s_.Stat(path); }

remote::Result sshHealth::Run(const std::string& cmd, std::chrono::nanoseconds limit, base::Error* err) {
  return runner_.RunTimeout(cmd, limit, err);
}

base::Expected<std::vector<procEntry>> scanProc(procFS& fs, std::chrono::steady_clock::time_point deadline,
                                                const base::Clock& clock, ScanMode mode) {
  const bool whole = mode == ScanMode::Whole;
  auto listing = fs.ReadDir("/proc");
  if (!listing) return listing.error();
  std::vector<int> pids;
  for (const auto& f : *listing) {
    if (int pid = ProcessId(f.Name); pid > 0) pids.push_back(pid);
    if (!whole && pids.size() == kMaxProcesses) break;
  }
  if (pids.empty()) return base::Error("does not exist");

  std::mutex mu;  // guards next, entries, failed and every call on fs (one session)
  size_t next = 0;
  std::vector<procEntry> entries;
  base::Error failed;
  auto work = [&] {
    while (true) {
      std::lock_guard lock(mu);
      if (next == pids.size() || failed || clock.SteadyNow() >= deadline) return;
      const int pid = pids[next++];
      const std::string path = "/proc/" + std::to_string(pid) + "/exe";
      auto link = fs.ReadLink(path);
      if (!link) {
        // A process that ended since the listing has no link any more; any
        // other failure leaves it unknown whether this one is a runtime.
        if (whole && !remote::FileMissing(link.error())) failed = base::Error("reading " + path + ": " + link.error().message());
        continue;
      }
      if (link->empty()) continue;
      procEntry e{.PID = pid, .Exe = *link};
      if (e.Exe.size() > kDeletedSuffix.size() && e.Exe.ends_with(kDeletedSuffix)) {
        e.Exe.resize(e.Exe.size() - kDeletedSuffix.size());
        e.Deleted = true;
      }
      entries.push_back(std::move(e));
    }
  };
  std::vector<std::jthread> workers;
  for (int i = 0; i < kWorkers; ++i) workers.emplace_back(work);
  workers.clear();  // joins
  if (failed) return failed;
  if (whole && next < pids.size()) {
    return base::Error("the process list was not read whole in time (" + std::to_string(next) + " of " +
                       std::to_string(pids.size()) + " processes)");
  }
  std::sort(entries.begin(), entries.end(), [](const procEntry& a, const procEntry& b) { return a.PID < b.PID; });
  return entries;
}

std::string matches(const procEntry& entry, const std::string_view* patterns, size_t count) {
  std::string_view path = entry.Exe;
  std::string base;
  if (path.empty()) {
    base = ".";
  } else {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (path == "/") {
      base = "/";
    } else {
      size_t slash = path.rfind('/');
      base = std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
    }
  }
  base = base::ToLower(base);
  for (size_t i = 0; i < count; ++i) {
    if (base.find(patterns[i]) != std::string::npos) return std::string(patterns[i]);
  }
  return "";
}

std::string matches(const procEntry& entry, std::string_view pattern) { return matches(entry, &pattern, 1); }

int64_t processUpSecs(procFS& fs, int pid) {
  auto uptime = ReadSmall(fs, "/proc/uptime", 256);
  auto stat = ReadSmall(fs, "/proc/" + std::to_string(pid) + "/stat", 4096);
  if (!uptime || !stat) return 0;
  // "12345.67 2345.89": seconds since boot.
  std::vector<std::string> up = base::Fields(*uptime);
  if (up.empty()) return 0;
  double sinceBoot = 0;
  auto [p, ec] = std::from_chars(up[0].data(), up[0].data() + up[0].size(), sinceBoot);
  if (ec != std::errc() || p != up[0].data() + up[0].size() || !std::isfinite(sinceBoot)) return 0;
  // "PID (comm) S ppid ...": the name may hold blanks and parentheses, so the
  // fields are counted after the last ")"; the start time is field 22, the
  // 20th after it.
  size_t close = stat->rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> fields = base::Fields(std::string_view(*stat).substr(close + 1));
  if (fields.size() < 20) return 0;
  int64_t ticks = 0;
  const std::string& t = fields[19];
  auto [q, ec2] = std::from_chars(t.data(), t.data() + t.size(), ticks);
  if (ec2 != std::errc() || q != t.data() + t.size() || ticks < 0) return 0;
  const double secs = sinceBoot - double(ticks) / double(kTicksPerSecond);
  return secs >= 1 ? int64_t(secs) : 0;
}

}  // namespace kelva::configure
