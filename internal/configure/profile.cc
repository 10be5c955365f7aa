/*
 * Carries out a TLS profile switch on the controller in reported steps: preflight, backup, apply
 * and check, plus a restore step when the check fails. ChangeProfile sets the order. It waits for
 * the web UI, reads the settings, scans TLS and asks profileReason whether the switch may go
 * ahead. It then takes the configuration lock, rechecks the tls.conf link under the lock, writes a
 * backup, and uses Change to run the switch and read the profile back. After the lock is taken,
 * every return passes through the finish lambda, and Change shares the caller's context, device,
 * reach, reporter and lock for both the switch and the switch back.
 */
#include "internal/configure/profile.h"

#include "internal/base/format.h"
#include "internal/configure/findings.h"
#include "internal/configure/lock.h"
#include "internal/configure/report.h"
#include "internal/configure/settings.h"
#include "internal/tlsconf/settings.h"

namespace kelva::configure {
namespace {

// Reason handed to Restore when ProfileChange::FailCheck is set; it replaces any real check
// result, so the switch back runs even after a check that passed.
constexpr char kForced[] = "Check forced to fail for testing.";

// Controller text for a Detail: valid UTF-8, no control characters.
std::string Clean(std::string_view s) { return base::BlankControls(base::ValidUTF8(s)); }

// Used on command output, so the detail text carries no surrounding whitespace.
std::string Trimmed(const std::string& s) { return Clean(base::TrimSpace(s)); }

// Looks up a protocol by exact name in the scan's Protocols list. A protocol the scan did not list
// counts as not accepted, so a scan without a "TLS 1.2" entry fails the check.
bool Accepted(const model::TLSReport& r, std::string_view name) {
  for (const model::ProtocolResult& p : r.Protocols) {
    if (p.Name == name) return p.Accepted;
  }
  return false;
}

// What a job does between taking the lock and its last event.
class Change {
 public:
  // Holds references only, so the caller's device, reach, reporter and lock must outlive the job.
  // ChangeProfile builds it after the backup step, when the lock is already held.
  Change(const base::Context& ctx, Device& device, Reach& reach, Reporter& report, Lock& lock)
      : ctx_(ctx), device_(device), reach_(reach), report_(report), lock_(lock) {}

  struct Switched {
    RunResult command;
    std::string readBack;  // first line of the read-back, "" when it failed
  };

  // Runs the switch to `profile` and reads the profile back. A switch that
  // ran out of time may still be restarting the web server: give it the
  // time to come back before reading.
  Switched Switch(const std::string& profile) {
    // Keeps the lock current before a command that may run for up to kSwitchTimeout.
    lock_.Refresh();
    Switched s;
    s.command = device_.Run(switchCommand(profile), kSwitchTimeout);
    // The wait's own error is ignored here; only the read-back below decides what happened.
    if (s.command.TimedOut) reach_.WaitWeb(ctx_, kWebAfterTimeout);
    // The read-back runs even when the switch command failed, because only what the controller
    // reports now shows whether the profile changed.
    RunResult rb = device_.Run(kReadBackCommand, kReadBackTimeout);
    // A failed read-back leaves readBack empty, and an empty readBack never equals the non-empty
    // target, so ChangeProfile treats it as an unexpected profile.
    if (rb.ok()) s.readBack = firstLine(rb.Output);
    return s;
  }

  // Switches back to `previous` and emits the restore step's final event. It emits kRestored only
  // when the read-back shows `previous` and the web UI then answers. Otherwise it emits
  // kRestoreFailed, with the switch-back output and any command or web error appended to the
  // reason. Returns the Reporter's outcome string.
  std::string Restore(const std::string& previous, const std::string& dir, const std::string& reason) {
    Switched back = Switch(previous);
    base::Error web;
    // When the read-back differs, `web` stays an empty error, so the failure detail below does not
    // mention the web UI.
    if (back.readBack == previous) {
      // Refreshed again because the switch back and this wait can together run for kSwitchTimeout
      // plus two kWebAfterTimeout waits.
      lock_.Refresh();
      web = reach_.WaitWeb(ctx_, kWebAfterTimeout);
      if (!web) {
        return report_.End(kRestore, kRestored,
                           "The change did not pass the check, so the controller was switched back to " +
                               displayName(previous) + ".",
                           Clean(reason), dir);
      }
    }
    std::string detail = reason + " Switching back: " + Trimmed(back.command.Output);
    if (!back.command.ok()) detail += " " + back.command.Err.message();
    if (web) detail += " The web UI did not answer afterwards: " + web.message();
    return report_.End(kRestore, kRestoreFailed,
                       "The change did not pass the check and switching back did not complete. In WBM, open "
                       "Security \xE2\x86\x92 TLS and select " +
                           displayName(previous) + ". The backup is in " + dir + ".",
                       Clean(detail), dir);
  }

  const base::Context& ctx_;
  Device& device_;
  Reach& reach_;
  Reporter& report_;
  Lock& lock_;
};

}  // namespace

// Builds one tool call that both selects the cipher list and restarts the web server, so every
// switch, including a switch back, interrupts the web UI.
std::string switchCommand(const std::string& profile) {
  return "/etc/config-tools/config_https_tls cipher-list=" + profile + " restart-webserver=YES";
}

// Maps the job's action id to the firmware profile name. The empty result is how ChangeProfile
// spots an unknown action before it touches the controller.
std::string targetProfile(const std::string& actionId) {
  if (actionId == "tls-strong") return "strong";
  if (actionId == "tls-standard") return "standard";
  return "";
}

std::string displayName(const std::string& profile) {
  if (profile == "strong") return "Strong";
  if (profile == "standard") return "Standard";
  return profile;
}

std::string ChangeProfile(const base::Context& ctx, Device& device, Reach& reach, const ProfileChange& change,
                          const Progress& progress, const base::Clock& clock) {
  Reporter report(progress);
  const std::string target = targetProfile(change.Action);
  // An unknown action is refused before any contact with the controller, not even the web wait.
  if (target.empty()) {
    return report.Fail(kPreflight, "Unknown change " + Clean(change.Action) + ". Nothing on the controller was changed.");
  }
  report.Running(kPreflight, "Reading the controller and testing HTTPS from this PC");
  // Waits up to kWebBeforeTimeout first. If the web UI does not answer now, the after-switch check
  // could not tell a failed switch from a network problem.
  if (base::Error err = reach.WaitWeb(ctx, kWebBeforeTimeout)) {
    return report.Fail(kPreflight,
                       "This PC cannot reach the controller's web UI right now, so the change could not be checked "
                       "afterwards. Check the network or VPN. Nothing was changed.",
                       Clean(err.message()));
  }
  model::ConfigStatus settings = device.Status(change.Now);
  // The status read does not carry how the job's connection signed in, so the caller's flag is
  // copied in for the backup's report.
  settings.SSH.EmptyPassword = change.EmptyPassword;
  model::TLSReport tls = reach.Scan(ctx);
  // profileReason returns an empty string when the change may go ahead; any other text is the
  // refusal shown to the user.
  if (std::string reason = profileReason(settings, tls, target); !reason.empty()) {
    return report.Fail(kPreflight, reason + " Nothing was changed.");
  }
  // On failure, the lock error's message becomes the preflight refusal and no lock of this job
  // exists to release.
  auto lock = takeLock(device, clock);
  if (!lock) return report.Fail(kPreflight, lock.error().message() + " Nothing was changed.");
  // From here on the lock goes after the last event, on every path.
  auto finish = [&](std::string outcome) {
    (*lock)->Release();
    return outcome;
  };
  // Copied before the switch; it is both the profile to restore and the value the read-back is
  // compared with.
  const std::string previous = settings.TLSProfile;

  // The decision above was made before the lock was held: a change from
  // another PC may have ended in between.
  auto link = device.ReadLink(kTLSLink);
  // A failed link read is handled like a changed link. The detail shows either the link's new
  // target or the read error.
  if (!link || tlsconf::ProfileFromLink(*link) != previous) {
    return finish(report.Fail(kPreflight,
                              "The TLS profile changed on the controller while this change was being prepared. "
                              "Nothing was changed.",
                              link ? "tls.conf now points to " + Clean(*link) : Clean(link.error().message())));
  }
  report.Ok(kPreflight);

  report.Running(kBackup, "Saving the web server settings on the controller");
  // The backup carries a full report built from the preflight settings and scan. Its health part
  // is empty because this job reads no health status.
  BackupContext bc{.Settings = settings,
                   .TLS = tls,
                   .Action = change.Action,
                   .Version = change.Version,
                   .Started = change.Now,
                   .Report = Report(change.Version, change.Now, settings, tls, model::HealthStatus{})};
  auto files = backupFiles(device, bc);
  if (!files) {
    return finish(report.Fail(kBackup, "Could not read the settings to back up. Nothing was changed.",
                              Clean(files.error().message())));
  }
  const std::string dir = backupDir(change.Now);
  // Backup failures still end as "unchanged" because no switch has run; finish releases the lock
  // after the error event.
  if (base::Error err = writeBackup(device, dir, *files)) {
    return finish(
        report.Fail(kBackup, "Could not save the backup on the controller. Nothing was changed.", Clean(err.message())));
  }
  // `saved` becomes the step's message while `dir` stays the event's backup path, so the PC copy's
  // location appears only in the text.
  std::string saved = dir;
  if (change.SaveCopy) {
    auto copy = change.SaveCopy(*files);
    // A failed copy ends the job even though the controller backup exists, so this event still
    // names `dir`.
    if (!copy) {
      return finish(report.Fail(kBackup, "Could not save the copy on this PC. Nothing was changed.",
                                Clean(copy.error().message()), dir));
    }
    saved += " \xC2\xB7 copy: " + *copy;
  }
  report.Ok(kBackup, saved, dir);

  // Passes the lock object held inside the result, so Change refreshes the same lock that finish
  // releases.
  Change job(ctx, device, reach, report, **lock);
  report.Running(kApply, "Switching to " + displayName(target) + "; the web UI pauses for a few seconds");
  Change::Switched sw = job.Switch(target);
  // A read-back still showing the old profile means the controller did not switch. No restore is
  // needed and the outcome stays "unchanged", even though a switch command ran. For example, if
  // the tool fails and the profile still reads "standard", the detail is the command's error
  // followed by its trimmed output.
  if (sw.readBack == previous) {
    std::string detail = sw.command.ok() ? Trimmed(sw.command.Output)
                                         : sw.command.Err.message() + " " + Trimmed(sw.command.Output);
    return finish(report.Fail(kApply, "The controller did not switch profile. Nothing was changed.",
                              Clean(base::TrimSpace(detail)), dir));
  }
  // Any other read-back, including the empty one from a failed read, leaves the state unknown, so
  // the job switches back.
  if (sw.readBack != target) {
    return finish(job.Restore(previous, dir, "The profile reads " + base::Quote(sw.readBack) + " after the switch."));
  }
  report.Ok(kApply);

  report.Running(kCheck, "Checking the web UI from this PC");
  (*lock)->Refresh();
  if (base::Error err = reach.WaitWeb(ctx, kWebAfterTimeout)) {
    return finish(job.Restore(previous, dir, "The web UI did not answer after the switch: " + err.message()));
  }
  model::TLSReport after = reach.Scan(ctx);
  std::string reason;
  // Only the first failure is kept, in this order: a scan error, then TLS 1.2 not accepted, then,
  // for Strong only, TLS 1.0 or 1.1 still accepted. Standard needs only TLS 1.2, so it passes even
  // while older protocols stay accepted.
  if (!after.Error.empty()) {
    reason = after.Error;
  } else if (!Accepted(after, "TLS 1.2")) {
    reason = "TLS 1.2 is not accepted after the switch.";
  } else if (target == "strong" && (Accepted(after, "TLS 1.0") || Accepted(after, "TLS 1.1"))) {
    reason = "TLS 1.0 or 1.1 is still accepted after the switch.";
  }
  // Overrides whatever the checks found, including no failure at all, so Restore runs after a
  // switch that worked.
  if (change.FailCheck) reason = kForced;
  if (!reason.empty()) return finish(job.Restore(previous, dir, reason));

  // For target "strong" and folder D this gives "The TLS profile is now Strong. TLS 1.0 and 1.1
  // are refused. The backup is on the controller in D."
  std::string text = "The TLS profile is now " + displayName(target) + "." +
                     (target == "strong" ? " TLS 1.0 and 1.1 are refused." : "") +
                     " The backup is on the controller in " + dir + ".";
  // Success has an empty detail, and the same text serves as the outcome message.
  return finish(report.End(kCheck, kSuccess, text, "", dir));
}

}  // namespace kelva::configure
