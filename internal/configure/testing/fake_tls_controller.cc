/*
 * Sets up a FakeDevice as a controller whose TLS profile is switched by a config tool: the profile
 * is a symlink in the device's files, and FakeReach reports what the web server serves. OnRun
 * answers the switch and read-back commands and leaves others to FakeDevice's defaults, while
 * `tool` picks how a switch behaves. FakeReach logs into the device's call list, so one sequence
 * shows scans, waits and device calls in order.
 */
#include "internal/configure/testing/fake_tls_controller.h"

#include "internal/configure/backup.h"
#include "internal/configure/profile.h"
#include "internal/tlsconf/settings.h"

namespace kelva::configure::testing {

model::TLSReport Serves(const std::string& profile, const std::string& host) {
  const bool standard = profile == "standard";
  return {.Host = host,
          .Protocols = {{"TLS 1.0", standard, standard ? "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA" : ""},
                        {"TLS 1.1", standard, standard ? "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA" : ""},
                        {"TLS 1.2", true, "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256"},
                        {"TLS 1.3", standard, standard ? "TLS_AES_128_GCM_SHA256" : ""}},
          .Weak = {{"CBC cipher suites", standard, ""}, {"RSA key exchange", false, ""}, {"3DES", false, ""}}};
}

model::TLSReport FakeReach::Scan(const base::Context&) {
  if (log) log->push_back("scan");
  return Serves(serving);
}

base::Error FakeReach::WaitWeb(const base::Context&, std::chrono::nanoseconds timeout) {
  // Logs whole seconds, truncated, then returns queued errors in order and success once `waits` is
  // empty.
  if (log) log->push_back("wait " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timeout).count()));
  if (waits.empty()) return {};
  base::Error e = waits.front();
  waits.pop_front();
  return e;
}

FakeTLSController::FakeTLSController() {
  for (std::string_view name : tlsconf::kKnownFiles) {
    dev.files.AddFile("/etc/lighttpd/" + std::string(name), "# " + std::string(name) + "\n");
  }
  dev.files.AddSymlink(kTLSLink, "tls-standard.conf");
  dev.files.AddSymlink(kModeLink, "mode_https.conf");
  dev.status = {.Model = "750-8212",
                .WebMode = "https",
                .TLSProfile = "standard",
                .Layout = "unmodified",
                .Certificate = model::CertSummary{.KeyType = "RSA", .KeyBits = 2048}};
  reach.log = &dev.calls;
  dev.OnRun = [this](const std::string& cmd, std::chrono::nanoseconds) -> std::optional<RunResult> {
    if (cmd.starts_with("/etc/config-tools/config_https_tls cipher-list=")) return Switch(cmd);
    if (cmd == kReadBackCommand) {
      // readBack, when set, overrides the link; a missing link hands ProfileFromLink an empty
      // string.
      if (readBack) return RunResult{*readBack, {}};
      auto link = dev.files.ReadLink(kTLSLink);
      return RunResult{tlsconf::ProfileFromLink(link ? *link : "") + "\n", {}};
    }
    return std::nullopt;
  };
}

RunResult FakeTLSController::Switch(const std::string& cmd) {
  // Takes the text after the first '=' up to the next space: "...cipher-list=strict --x" gives
  // "strict".
  std::string profile = cmd.substr(cmd.find('=') + 1);
  profile = profile.substr(0, profile.find(' '));
  // Switching back means asking for the profile in dev.status, not the one the link names now.
  const bool back = profile == dev.status.TLSProfile;
  if (tool == Tool::kNothing) return RunResult{"", {}};
  if (tool == Tool::kFailsBack && back) {
    return RunResult{"config_https_tls: simulated failure\n", base::Error("Process exited with status 1")};
  }
  dev.files.Remove(kTLSLink);
  dev.files.AddSymlink(kTLSLink, "tls-" + profile + ".conf");
  // With kNoRestart the link changes but reach.serving does not, so scans keep showing the old
  // profile.
  if (tool != Tool::kNoRestart) reach.serving = profile;
  if (tool == Tool::kTimesOutButSwitches && !back) {
    // The link and serving have already changed when this error is returned.
    return RunResult{"", base::Error("\"...\" did not finish within 1m0s"), true};
  }
  return RunResult{"", {}};
}

}  // namespace kelva::configure::testing
