/*
 * Checks ClassifyLogin against a table of Dial-style errors, in the order its rules apply, and
 * checks the three questions Result answers about an exit code.
 */
#include <gtest/gtest.h>

#include "internal/remote/client.h"

namespace kelva::remote {
namespace {

TEST(ClassifyLogin, RulesInOrder) {
  // The payload is attached with Error::With and then wrapped, so the first cases need
  // ClassifyLogin to find it beneath an outer message.
  HostKeyChangedError changed{"ctl:22", "SHA256:a", "SHA256:b"};
  // Each case gives the error, whether a password was set, and the expected Status and Text; the
  // first two show that a changed key outranks authentication wording.
  struct Case {
    std::string name;
    base::Error err;
    bool hasPassword;
    std::string status, text;
  } cases[] = {
      {"changed key, wrapped", base::Error::Wrap("ssh: handshake failed", base::Error::With(changed.Message(), changed)),
       true, "host_key_changed", "The controller's SSH key has changed"},
      {"changed key wins over auth words",
       base::Error::Wrap("unable to authenticate", base::Error::With(changed.Message(), changed)), false,
       "host_key_changed", "The controller's SSH key has changed"},
      {"auth, with password", base::Error("ssh: unable to authenticate: Access denied"), true, "password_rejected",
       "Password was not accepted"},
      {"auth, no password", base::Error("ssh: unable to authenticate: Access denied"), false, "needs_password",
       "Password required"},
      {"permission denied", base::Error("Permission Denied (publickey)"), true, "password_rejected",
       "Password was not accepted"},
      {"no supported methods", base::Error("ssh: No supported methods remain"), false, "needs_password",
       "Password required"},
      {"typed timeout", base::Error::With("ssh: handshake failed", NetError{true}), true, "unreachable",
       "No response"},
      {"typed non-timeout", base::Error::With("ssh: handshake failed", NetError{false}), true, "error",
       "Could not connect"},
      {"refused", base::Error("dial tcp 10.0.0.9:22: connect: Connection refused"), false, "unreachable",
       "No response"},
      {"i/o timeout", base::Error("dial tcp 10.0.0.9:22: i/o timeout"), false, "unreachable", "No response"},
      {"no route", base::Error("connect: no route to host"), false, "unreachable", "No response"},
      {"network unreachable", base::Error("connect: network is unreachable"), false, "unreachable", "No response"},
      {"reset", base::Error("read: connection reset by peer"), false, "unreachable", "No response"},
      {"unknown name", base::Error("dial tcp: lookup ctl.plant: no such host"), false, "unreachable",
       "No response"},
      {"other", base::Error("ssh: handshake failed: kex error"), true, "error", "Could not connect"},
      {"authentication failed is not a refusal", base::Error("ssh: authentication failed: Socket error"), true,
       "error", "Could not connect"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The password string follows the flag, and the store is null because the decision does not
    // use it.
    LoginStatus got = ClassifyLogin(c.err, c.hasPassword ? "pw" : "", c.hasPassword, nullptr);
    EXPECT_EQ(got.Status, c.status);
    EXPECT_EQ(got.Text, c.text);
    // Detail must be the error's message unchanged, whichever rule matched.
    EXPECT_EQ(got.Detail, c.err.message()) << "detail keeps the full text and its case";
  }
  // A default-constructed Error stands for success and must classify to three empty strings.
  LoginStatus none = ClassifyLogin(base::Error(), "", false, nullptr);
  EXPECT_TRUE(none.Status.empty() && none.Text.empty() && none.Detail.empty());
}

TEST(RemoteResult, Questions) {
  Result r;
  // Code starts at -1, meaning no exit status, so none of the three holds.
  EXPECT_FALSE(r.OK() || r.Ran() || r.NotFound());
  r.Code = 0;
  EXPECT_TRUE(r.OK() && r.Ran() && !r.NotFound());
  r.Code = 3;
  EXPECT_TRUE(!r.OK() && r.Ran() && !r.NotFound());
  r.Code = 127;
  // 127 counts both as having run and as not found; only 0 is OK.
  EXPECT_TRUE(r.NotFound() && r.Ran());
}

}  // namespace
}  // namespace kelva::remote
