// What every configuration job shares: the words of its progress events, a
// Reporter that sends them, and RunJob, which connects to a controller, runs
// a job on a Device there and closes the connection again.
//
// A job is a function that takes a Device and a progress callback, reports
// every step through the callback and returns its outcome word. It never
// fails otherwise: every failure ends in one last event that carries an
// Outcome, and no event follows that one.
//
// Steps: "preflight" (read and check before changing anything), "backup",
// "apply", "check" (verify the result), "restore" (undo after a failed
// check). States: "running" (Message says what the step does), "ok",
// "error". Percent is always 0. On the last event State is "ok" for the
// outcomes "success" and "restored", "error" for the others.
//
// Threading: a job, its Device and its Reporter belong to one thread (the
// job's background task). The progress callback is called on that thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/base/error.h"
#include "internal/configure/device.h"
#include "internal/model/model.h"
#include "internal/remote/client.h"

namespace kelva::configure {

inline constexpr char kPreflight[] = "preflight";
inline constexpr char kBackup[] = "backup";
inline constexpr char kApply[] = "apply";
inline constexpr char kCheck[] = "check";
inline constexpr char kRestore[] = "restore";

inline constexpr char kSuccess[] = "success";
inline constexpr char kUnchanged[] = "unchanged";
inline constexpr char kChanged[] = "changed";
inline constexpr char kRestored[] = "restored";
inline constexpr char kRestoreFailed[] = "restore_failed";

using Progress = std::function<void(const model::Event&)>;
using Job = std::function<std::string(Device& device, const Progress& progress)>;

// Sends a job's events through its callback (nothing when there is none).
class Reporter {
 public:
  explicit Reporter(Progress progress) : progress_(std::move(progress)) {}

  // State "running" with what the step does.
  void Running(const std::string& step, const std::string& message);
  // State "ok"; message and backup may be empty.
  void Ok(const std::string& step, const std::string& message = "", const std::string& backup = "");
  // The job's last event: Message and OutcomeMessage both `text`, State from
  // the outcome. Returns the outcome.
  std::string End(const std::string& step, const std::string& outcome, const std::string& text,
                  const std::string& detail = "", const std::string& backup = "");
  // "Fails in `step` with `text`": End with the outcome "unchanged".
  std::string Fail(const std::string& step, const std::string& text, const std::string& detail = "",
                   const std::string& backup = "");
  // Sends an event as it is.
  void Send(const model::Event& e) const;

 private:
  Progress progress_;
};

// One signed-in connection to a controller and the file session on it, seen
// as a Device. Destroying it closes the file session, then the connection.
class Link {
 public:
  virtual ~Link() = default;
  virtual Device& device() = 0;
};

// The payload of a Dialer error that came after sign-in: the connection
// worked but its file session could not be opened.
struct FileSessionFailed {};

// Connects to a canonical host with a login. A sign-in failure is the error
// of remote::Dial (remote::ClassifyLogin words it); a file session failure
// carries FileSessionFailed.
using Dialer = std::function<base::Expected<std::unique_ptr<Link>>(const std::string& host,
                                                                    const remote::Login& login)>;

// The Dialer over remote::Dial and remote::OpenSftp; its devices are
// NewSSHDevice with `status` as their settings reader.
Dialer SSHDialer(StatusReader status);

// Connects and runs the job. A failed sign-in ends with one event "preflight"
// "error", outcome "unchanged", OutcomeMessage = the classified text + ".
// Nothing was changed.", Detail = the classified detail; a failed file
// session with "Could not open a file session. Nothing was changed." and the
// error as Detail. Returns the outcome. Blocks for the job's whole run.
std::string RunJob(const std::string& host, const remote::Login& login, const Dialer& dial,
                   const Job& job, const Progress& progress);

}  // namespace kelva::configure
