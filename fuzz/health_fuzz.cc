// What a controller answers the runtime health reader: the process list's
// files, the zone list, and the output of date, df, pidof and sqlite3, all
// taken from the input (pieces split at 0x01 bytes). The reader must never
// fail or throw, and its record must stay within its own rules.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "internal/configure/health.h"
#include "internal/configure/health_findings.h"
#include "internal/remote/testing/memory_session.h"

namespace {

using namespace kelva;

class FuzzHealth : public configure::Health {
 public:
  explicit FuzzHealth(std::vector<std::string> p) : piece_(std::move(p)) {
    fs.AddSymlink("/proc/7/exe", At(0));
    fs.AddFile("/proc/uptime", At(1));
    fs.AddFile("/proc/7/stat", At(2));
    fs.AddFile("/usr/share/zoneinfo/zoneinfos", At(3));
    fs.AddFile("/etc/TZ", At(4));
    fs.AddFile("/usr/bin/cropctlbasic", At(5));
    fs.AddFile("/var/www/KELVA/test.db", "x");
    fs.AddFile("/var/www/KELVA/log.db", "x");
  }
  remote::Result Run(const std::string& cmd, std::chrono::nanoseconds, base::Error*) override {
    // Each command gets the next piece as its output, with a code from it.
    std::string out = At(6 + next_++ % 8);
    int code = out.empty() ? 0 : static_cast<unsigned char>(out[0]) % 4 == 0 ? 1 : 0;
    return remote::Result{.Stdout = out, .Stderr = cmd.find("quick_check") != std::string::npos ? At(14) : "",
                          .Code = code};
  }
  base::Expected<std::unique_ptr<remote::FileReader>> Open(const std::string& p) override { return fs.Open(p); }
  base::Expected<std::vector<remote::FileInfo>> ReadDir(const std::string& p) override { return fs.ReadDir(p); }
  base::Expected<std::string> ReadLink(const std::string& p) override { return fs.ReadLink(p); }
  base::Expected<remote::FileInfo> Stat(const std::string& p) override { return fs.Stat(p); }

  remote::MemorySession fs;

 private:
  std::string At(size_t i) const { return i < piece_.size() ? piece_[i] : ""; }
  std::vector<std::string> piece_;
  size_t next_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> pieces;
  for (size_t at = 0; at <= in.size();) {
    size_t sep = in.find('\x01', at);
    if (sep == std::string_view::npos) sep = in.size();
    pieces.emplace_back(in.substr(at, sep - at));
    at = sep + 1;
  }
  FuzzHealth h(std::move(pieces));
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1797364104));
  model::HealthStatus s = configure::ReadHealth(h, now);
  if (s.Process.PID < 0 || s.Process.UpSecs < 0 || s.Process.BusPID < 0) std::abort();
  if (s.Databases.size() != 2 || s.Clock.ZoneExamples.size() > 3) std::abort();
  if (s.Clock.ZonesMissing < 0 || s.Clock.ZoneCount < 0) std::abort();
  auto findings = configure::HealthFindings(now, s);
  if (findings.empty() || findings.back().ID != "log-window-short") std::abort();
  if (configure::HealthActions(s).size() != 2) std::abort();
  return 0;
}
