/*
 * Connects a configuration job to a controller and reports its progress as events. SSHDialer
 * returns a Dialer that signs in, opens the file session and wraps both in an SSHLink, whose
 * Device the job works on. RunJob dials and turns any dial failure into a single preflight error
 * event with outcome kUnchanged. Otherwise it runs the job, then closes the link before returning
 * the job's outcome. Reporter sends running, ok and final events through the optional Progress
 * callback.
 */
#include "internal/configure/job.h"

#include <string_view>

namespace kelva::configure {
namespace {

bool Good(std::string_view outcome) { return outcome == kSuccess || outcome == kRestored; }

// Owns the connection, its file session and the device built on them. The members are declared in
// that order so device_ is built after the two it refers to, and the destructor tears them down in
// reverse, device first.
class SSHLink : public Link {
 public:
  SSHLink(std::unique_ptr<remote::Client> client, std::unique_ptr<remote::Sftp> files,
          StatusReader status)
      : client_(std::move(client)), files_(std::move(files)),
        device_(NewSSHDevice(*client_, *files_, std::move(status))) {}
  ~SSHLink() override {
    device_.reset();
    files_.reset();  // the file session before its connection
    client_.reset();
  }
  Device& device() override { return *device_; }

 private:
  std::unique_ptr<remote::Client> client_;
  std::unique_ptr<remote::Sftp> files_;
  std::unique_ptr<Device> device_;
};

}  // namespace

void Reporter::Send(const model::Event& e) const {
  // Without a progress callback every report is dropped.
  if (progress_) progress_(e);
}

void Reporter::Running(const std::string& step, const std::string& message) {
  Send(model::Event{.Step = step, .State = "running", .Message = message});
}

void Reporter::Ok(const std::string& step, const std::string& message, const std::string& backup) {
  Send(model::Event{.Step = step, .State = "ok", .Message = message, .Backup = backup});
}

std::string Reporter::End(const std::string& step, const std::string& outcome,
                          const std::string& text, const std::string& detail,
                          const std::string& backup) {
  // Only kSuccess and kRestored mark the event ok. The outcome is returned so a job can end with
  // return report.End(...).
  Send(model::Event{.Step = step,
                    .State = Good(outcome) ? "ok" : "error",
                    .Message = text,
                    .Detail = detail,
                    .Backup = backup,
                    .Outcome = outcome,
                    .OutcomeMessage = text});
  return outcome;
}

std::string Reporter::Fail(const std::string& step, const std::string& text,
                           const std::string& detail, const std::string& backup) {
  return End(step, kUnchanged, text, detail, backup);
}

Dialer SSHDialer(StatusReader status) {
  return [status](const std::string& host,
                  const remote::Login& login) -> base::Expected<std::unique_ptr<Link>> {
    auto c = remote::Dial(host, login);
    if (!c) return c.error();
    auto files = remote::OpenSftp(*c->client);
    // The FileSessionFailed tag lets RunJob tell a file-session failure apart from a sign-in
    // failure.
    if (!files) return base::Error::With(files.error().message(), FileSessionFailed{});
    return std::unique_ptr<Link>(
        std::make_unique<SSHLink>(std::move(c->client), std::move(*files), status));
  };
}

std::string RunJob(const std::string& host, const remote::Login& login, const Dialer& dial,
                   const Job& job, const Progress& progress) {
  Reporter report(progress);
  auto link = dial(host, login);
  if (!link) {
    const base::Error& err = link.error();
    model::Event e{.Step = kPreflight, .State = "error", .Outcome = kUnchanged};
    if (err.As<FileSessionFailed>()) {
      e.OutcomeMessage = "Could not open a file session. Nothing was changed.";
      e.Detail = err.message();
    } else {
      remote::LoginStatus st =
          remote::ClassifyLogin(err, login.Password, login.HasPassword, login.HostKeys.get());
      e.OutcomeMessage = st.Text + ". Nothing was changed.";
      e.Detail = st.Detail;
    }
    report.Send(e);
    return kUnchanged;
  }
  std::string outcome = job((*link)->device(), progress);
  // Destroys the link here, so the device, file session and connection close before the outcome
  // goes back.
  link->reset();
  return outcome;
}

}  // namespace kelva::configure
