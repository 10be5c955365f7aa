/*
 * Wraps a signed-in remote::Client as a Link: the client itself serves as the command runner, and
 * each OpenFiles call opens an SFTP session over it, passing any error through.
 */
#include "internal/engine/link.h"

namespace kelva::engine {
namespace {

class SshLink : public Link {
 public:
  explicit SshLink(std::unique_ptr<remote::Client> client) : client_(std::move(client)) {}
  remote::CommandRunner& Commands() override { return *client_; }
  base::Expected<std::unique_ptr<remote::FileSession>> OpenFiles() override {
    auto s = remote::OpenSftp(*client_);
    if (!s) return s.error();
    return std::unique_ptr<remote::FileSession>(std::move(*s));
  }

 private:
  std::unique_ptr<remote::Client> client_;
};

}  // namespace

Dialer SshDialer() {
  return [](const std::string& host, const remote::Login& login) -> base::Expected<std::unique_ptr<Link>> {
    auto c = remote::Dial(host, login);
    if (!c) return c.error();
    // The Link takes ownership of the dialed client.
    return std::unique_ptr<Link>(std::make_unique<SshLink>(std::move(c->client)));
  };
}

}  // namespace kelva::engine
