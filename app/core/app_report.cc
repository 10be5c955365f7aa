// The diagnostics report on the clipboard or in a file on this PC.
#include <ctime>

#include "app/core/app.h"
#include "internal/configure/report.h"
#include "internal/configure/zip.h"
#include "internal/remote/host.h"

namespace kelva::app {
namespace {

// Returned by both report functions while ctx_ holds no Shell.
constexpr char kNotReady[] = "the window is not ready";

// "KELVA-diagnostics-192.168.1.10-20240501-0905.txt"; the host comes from the
// page's records, so anything but a valid host is left out of the name.
std::string ReportName(const model::ConfigStatus& settings, const model::TLSReport& report,
                       std::chrono::system_clock::time_point now) {
  // Uses the settings' host and falls back to the report's when that is empty. Both come from page
  // records, so CanonicalHost decides whether any host goes into the name.
  const std::string& raw = settings.Host.empty() ? report.Host : settings.Host;
  base::Expected<std::string> host = remote::CanonicalHost(raw);
  const std::time_t s = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  // localtime_r fills tm with local time without a shared static buffer; the stamp goes only to
  // the minute.
  localtime_r(&s, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M", &tm);
  // Without a valid host, the name drops the host and its dash, leaving the prefix, the stamp and
  // .txt.
  return "KELVA-diagnostics-" + (host ? *host + "-" : std::string()) + stamp + ".txt";
}

}  // namespace

// Builds the report with the package version and the current time and puts it on the shell's
// clipboard, returning the shell's error if any.
base::Error App::CopyConfigReport(const model::ConfigStatus& settings, const model::TLSReport& report,
                                  const model::HealthStatus& health) {
  Shell* shell = ctx_.load();
  if (shell == nullptr) return base::Error(kNotReady);
  return shell->SetClipboard(
      configure::Report(GetPackageVersion(), std::chrono::system_clock::now(), settings, report, health));
}

base::Expected<std::string> App::SaveConfigReport(const model::ConfigStatus& settings,
                                                  const model::TLSReport& report,
                                                  const model::HealthStatus& health) {
  Shell* shell = ctx_.load();
  if (shell == nullptr) return base::Error(kNotReady);
  const auto now = std::chrono::system_clock::now();  // the name's time and the report's
  base::Expected<std::string> path = shell->SaveFile(SaveDialog{
      .Title = "Save diagnostics report",
      .DefaultFilename = ReportName(settings, report, now),
      .Filters = {{"Text file (*.txt)", "*.txt"}},
  });
  // A dialog error is passed on. An empty path means no file was chosen and returns an empty
  // string rather than an error.
  if (!path) return path.error();
  if (path->empty()) return std::string();
  // A write error is wrapped in a sentence for the page; on success the chosen path is returned.
  if (base::Error err =
          configure::writeFileAtomic(*path, configure::Report(GetPackageVersion(), now, settings, report, health))) {
    return base::Error("The report could not be saved: " + err.message());
  }
  return *path;
}

}  // namespace kelva::app
