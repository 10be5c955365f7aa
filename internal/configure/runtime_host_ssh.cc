// The runtime install over SSH: sshRuntimeHost, the dialer and the
// connection's two failure events.
#include "internal/configure/runtime_install.h"

namespace kelva::configure {
namespace {

// Sends reads and commands through sshHealth and writes through an SSH Device, both built over the
// same command runner and file session. It does not own either, so both must outlive it.
class sshRuntimeHost : public RuntimeHost {
 public:
  sshRuntimeHost(remote::CommandRunner& commands, remote::FileSession& files)
      : health_(commands, files), device_(NewSSHDevice(commands, files, nullptr)) {}

  // Commands go through health_, which reports failure through err rather than through the result.
  remote::Result Run(const std::string& cmd, std::chrono::nanoseconds limit, base::Error* err) override {
    return health_.Run(cmd, limit, err);
  }
  base::Expected<std::unique_ptr<remote::FileReader>> Open(const std::string& p) override { return health_.Open(p); }
  base::Expected<std::vector<remote::FileInfo>> ReadDir(const std::string& p) override { return health_.ReadDir(p); }
  base::Expected<std::string> ReadLink(const std::string& p) override { return health_.ReadLink(p); }
  base::Expected<remote::FileInfo> Stat(const std::string& p) override { return health_.Stat(p); }

  // Every file-changing call goes to device_. No write goes through health_.
  base::Error CreateExclusive(const std::string& p, const std::string& d, uint32_t m) override {
    return device_->CreateExclusive(p, d, m);
  }
  base::Error MkdirAll(const std::string& p) override { return device_->MkdirAll(p); }
  base::Expected<TimePoint> ModTime(const std::string& p) override { return device_->ModTime(p); }
  base::Error Remove(const std::string& p) override { return device_->Remove(p); }
  base::Error WriteFile(const std::string& p, const std::string& d, uint32_t m) override {
    return device_->WriteFile(p, d, m);
  }

 private:
  sshHealth health_;
  std::unique_ptr<Device> device_;
};

// Owns the SSH connection and its file session, and builds the host on top of them.
class SSHRuntimeLink : public RuntimeLink {
 public:
  // host_ is built from *client_ and *files_. This works because members are initialised in
  // declaration order, and both are declared before host_.
  SSHRuntimeLink(std::unique_ptr<remote::Client> client, std::unique_ptr<remote::Sftp> files)
      : client_(std::move(client)), files_(std::move(files)), host_(NewSSHRuntimeHost(*client_, *files_)) {}
  // Tears down in a fixed order: the host first, because it refers to the file session, then the
  // file session, and the connection last.
  ~SSHRuntimeLink() override {
    host_.reset();
    files_.reset();  // the file session before its connection
    client_.reset();
  }
  RuntimeHost& host() override { return *host_; }

 private:
  std::unique_ptr<remote::Client> client_;
  std::unique_ptr<remote::Sftp> files_;
  std::unique_ptr<RuntimeHost> host_;
};

}  // namespace

std::unique_ptr<RuntimeHost> NewSSHRuntimeHost(remote::CommandRunner& commands, remote::FileSession& files) {
  return std::make_unique<sshRuntimeHost>(commands, files);
}

RuntimeDialer SSHRuntimeDialer() {
  // A failed Dial is passed on unchanged. A failed file session is tagged FileSessionFailed, which
  // is how RunRuntimeInstall tells it apart from a login failure.
  return [](const std::string& host, const remote::Login& login) -> base::Expected<std::unique_ptr<RuntimeLink>> {
    auto c = remote::Dial(host, login);
    if (!c) return c.error();
    auto files = remote::OpenSftp(*c->client);
    if (!files) return base::Error::With(files.error().message(), FileSessionFailed{});
    return std::unique_ptr<RuntimeLink>(std::make_unique<SSHRuntimeLink>(std::move(c->client), std::move(*files)));
  };
}

std::string RunRuntimeInstall(const std::string& host, const remote::Login& login, const RuntimeDialer& dial,
                              const RuntimeInstallRequest& request) {
  auto link = dial(host, login);
  // If no link could be made, one preflight error event is emitted and the result is kUnchanged.
  // The install itself never starts.
  if (!link) {
    const base::Error& err = link.error();
    model::Event e{.Step = kPreflight, .State = "error", .Outcome = kUnchanged};
    if (err.As<FileSessionFailed>()) {
      e.OutcomeMessage = "Could not open a file session. Nothing was changed.";
      e.Detail = err.message();
    } else {
      // Every error not tagged as a file-session failure is treated as a login problem and turned
      // into user-facing text and detail.
      remote::LoginStatus st = remote::ClassifyLogin(err, login.Password, login.HasPassword, login.HostKeys.get());
      e.OutcomeMessage = st.Text + ". Nothing was changed.";
      e.Detail = st.Detail;
    }
    Reporter(request.Emit).Send(e);
    return kUnchanged;
  }
  std::string outcome = InstallRuntime((*link)->host(), request);
  // Closes the connection as soon as the install returns, before the outcome is handed back.
  link->reset();
  return outcome;
}

}  // namespace kelva::configure
