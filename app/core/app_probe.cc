// The App's probe and sign-in operations and its password cache.
#include <functional>
#include <string>
#include <utility>

#include "app/core/app.h"
#include "internal/remote/host.h"

namespace kelva::app {
namespace {

// A Device with no Host, for input CanonicalHost rejected; the error's message goes to Error.
model::Device invalid(const base::Error& err) {
  return model::Device{.Status = "invalid", .Error = err.message()};
}

// The answer when enter() refuses: the host is known and the text is the refusal.
model::Device refused(const std::string& host, const std::string& text) {
  return model::Device{.Host = host, .Status = "error", .Error = text};
}

// The user's text for a password that cannot be tried, or empty.
std::string checkPassword(const std::string& password) {
  // Checked in order; the limit is 256 bytes, not characters.
  if (password.empty()) return "Enter the password.";
  if (password.size() > 256) return "The password is too long.";
  // Bytes are read unsigned, so only bytes below 0x20 and 0x7f are refused; bytes of 0x80 and
  // above pass.
  for (unsigned char c : password) {
    if (c < 0x20 || c == 0x7f) return "The password contains a character that cannot be sent.";
  }
  return "";
}

// Leaves a short operation however its scope ends.
class Leave {
 public:
  // The destructor runs done_ on return or exception, so the admission is given back on every way
  // out of the scope.
  explicit Leave(std::function<void()> done) : done_(std::move(done)) {}
  ~Leave() { done_(); }
  Leave(const Leave&) = delete;
  Leave& operator=(const Leave&) = delete;

 private:
  std::function<void()> done_;
};

}  // namespace

// Copies the cached password under mu_; with no entry HasPassword stays false and the probe runs
// without one.
remote::Login App::login(const std::string& host) const {
  std::lock_guard lock(mu_);
  remote::Login l;
  l.HostKeys = hostKeys_;
  if (auto it = passwords_.find(host); it != passwords_.end()) {
    l.Password = it->second;
    l.HasPassword = true;
  }
  return l;
}

// Only a rejected password clears the cache; other statuses, needs_password among them, keep it.
void App::forgetRejected(const std::string& host, const std::string& status) {
  if (status != "password_rejected") return;
  std::lock_guard lock(mu_);
  passwords_.erase(host);
}

model::Device App::probe(const std::string& host) {
  model::Device d = controllers_.Probe(host, login(host));
  forgetRejected(host, d.Status);
  return d;
}

// The host is checked before enter(), so bad input never takes part in admission.
model::Device App::Probe(const std::string& input) {
  base::Expected<std::string> host = remote::CanonicalHost(input);
  if (!host) return invalid(host.error());
  Admission op = enter();
  if (!op.ok()) return refused(*host, op.refusal);
  Leave leave(std::move(op.done));
  return probe(*host);
}

// Host and password are checked before enter(); the given password is tried instead of the cache,
// and stored only when the probe answers kelva or not_kelva.
model::Device App::SignIn(const std::string& input, const std::string& password) {
  base::Expected<std::string> host = remote::CanonicalHost(input);
  if (!host) return invalid(host.error());
  if (std::string text = checkPassword(password); !text.empty()) {
    return model::Device{.Host = *host, .Status = "needs_password", .Error = text};
  }
  Admission op = enter();
  if (!op.ok()) return refused(*host, op.refusal);
  Leave leave(std::move(op.done));
  remote::Login l{.Password = password, .HasPassword = true, .HostKeys = hostKeys_};
  model::Device d = controllers_.Probe(*host, l);
  if (d.Status == "kelva" || d.Status == "not_kelva") {
    std::lock_guard lock(mu_);
    passwords_[*host] = password;
  }
  return d;
}

model::Device App::TrustHostKey(const std::string& input) {
  base::Expected<std::string> host = remote::CanonicalHost(input);
  if (!host) return invalid(host.error());
  Admission op = enter();
  if (!op.ok()) return refused(*host, op.refusal);
  Leave leave(std::move(op.done));
  // With no key store there is nothing to forget, and the host is simply probed again.
  if (hostKeys_) {
    if (base::Error err = hostKeys_->Forget(remote::Address(*host))) {
      return model::Device{.Host = *host,
                           .Status = "error",
                           .Error = "Could not update the stored SSH keys.",
                           .Detail = err.message()};
    }
  }
  return probe(*host);
}

}  // namespace kelva::app
