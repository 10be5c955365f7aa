/*
 * Tests the POSIX lookup of the user configuration folder by setting XDG_CONFIG_HOME and HOME for
 * one case at a time. It also checks the join that KnownHostsPath makes. ScopedEnv changes a
 * variable and restores its earlier value when it goes out of scope, so cases do not leak into
 * each other or into the process.
 */
#include "app/core/config_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

namespace kelva::app {
namespace {

// Sets an environment variable for one scope and puts the old value back.
class ScopedEnv {
 public:
  // The old value is saved before any change; a null value unsets the variable instead of setting
  // it.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Restores the saved value, or unsets the variable if it did not exist before.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; string literals do.
  const char* name_;
  // Kept as a std::string copy because setenv may invalidate the pointer that getenv returned.
  std::optional<std::string> old_;
};

TEST(UserConfigDirTest, FollowsXdgThenHome) {
  struct Case {
    const char* xdg;
    const char* home;
    std::string want;  // empty: an error
  };
  // A relative or empty XDG_CONFIG_HOME falls back to HOME. An empty HOME fails the same way as an
  // unset one.
  const Case cases[] = {
      {"/tmp/cfg-test/xdg", "/tmp/cfg-test/home", "/tmp/cfg-test/xdg"},
      {"relative/xdg", "/tmp/cfg-test/home", "/tmp/cfg-test/home/.config"},
      {"", "/tmp/cfg-test/home", "/tmp/cfg-test/home/.config"},
      {nullptr, "/tmp/cfg-test/home", "/tmp/cfg-test/home/.config"},
      {nullptr, nullptr, ""},
      {nullptr, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.xdg ? c.xdg : "(unset)") + " / " + (c.home ? c.home : "(unset)"));
    // Both guards live in the loop body, so each case's environment is restored before the next
    // case begins.
    ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    base::Expected<std::string> dir = UserConfigDir();
    if (c.want.empty()) {
      EXPECT_FALSE(dir.ok());
    } else {
      ASSERT_TRUE(dir.ok());
      EXPECT_EQ(*dir, c.want);
    }
  }
  // On POSIX the separator is '/', so the path is a plain join with the app folder name kept as
  // one component.
  EXPECT_EQ(KnownHostsPath("/tmp/cfg-test/xdg"), "/tmp/cfg-test/xdg/KELVA Updater/known_hosts");
}

}  // namespace
}  // namespace kelva::app
