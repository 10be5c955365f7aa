// The plant as a test sees it: from the simulated PC, the OpenSSH client
// reaches each login variant of the "ssh" scenario; Exec sees a controller's
// own namespaces.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "sim/testing/plant.h"

namespace kelva::plant {
namespace {

// Shows how a test reaches the plant. The PlantSsh fixture gives each test a fresh temp folder,
// and its Ssh runs the OpenSSH client as root with the password supplied through an askpass
// script. Its tests check accepted logins, a refused password, an empty password, a closed port
// and a silent host. A last test uses Exec to run commands inside controllers and check their own
// hostname, file tree, process list and exit codes.
class PlantSsh : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/plant-ssh-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Runs the ssh client as root@controller; the password (if any) is given
  // through SSH_ASKPASS, never on a command line.
  Ran Ssh(const std::string& controller, const std::string& method,
          const std::string& password, const std::string& command) {
    std::string askpass = dir_ + "/askpass";
    {
      std::ofstream(dir_ + "/password") << password << "\n";
      std::ofstream a(askpass);
      a << "#!/bin/sh\nexec cat " << dir_ << "/password\n";
    }
    std::filesystem::permissions(askpass, std::filesystem::perms::owner_all);
    std::string sh = "SSH_ASKPASS=" + askpass +
                     " SSH_ASKPASS_REQUIRE=force DISPLAY=none setsid -w ssh -F none"
                     " -o UserKnownHostsFile=" + dir_ + "/known_hosts"
                     " -o StrictHostKeyChecking=accept-new -o ConnectTimeout=3"
                     " -o NumberOfPasswordPrompts=1 -o PreferredAuthentications=" + method +
                     " root@" + Address(controller) + " '" + command + "' </dev/null 2>&1";
    Ran ran{0, ""};
    FILE* p = popen(sh.c_str(), "r");
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) ran.out.append(buf, n);
    int status = pclose(p);
    // A killed ssh gives -1 here, not 128 plus the signal.
    ran.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return ran;
  }

  std::string dir_;
};

TEST_F(PlantSsh, PasswordAndKeyboardInteractiveBothLogIn) {
  for (const char* method : {"password", "keyboard-interactive"}) {
    SCOPED_TRACE(method);
    Ran ran = Ssh("pw", method, RootPassword("pw"), "hostname");
    EXPECT_EQ(ran.code, 0) << ran.out;
    EXPECT_NE(ran.out.find("pw\n"), std::string::npos) << ran.out;
  }
}

TEST_F(PlantSsh, WrongPasswordIsRefused) {
  Ran ran = Ssh("pw", "password", "not-the-password", "true");
  EXPECT_EQ(ran.code, 255);
  EXPECT_NE(ran.out.find("Permission denied"), std::string::npos) << ran.out;
}

TEST_F(PlantSsh, EmptyPasswordNeedsNoPassword) {
  EXPECT_EQ(RootPassword("empty"), "");
  // Offering none before password lets a root with an empty password log in without being asked.
  Ran ran = Ssh("empty", "none,password", "", "echo signed-in");
  EXPECT_EQ(ran.code, 0) << ran.out;
  EXPECT_NE(ran.out.find("signed-in"), std::string::npos) << ran.out;
}

TEST_F(PlantSsh, UnreachableKinds) {
  Ran closed = Ssh("closed", "password", "", "true");
  EXPECT_NE(closed.out.find("Connection refused"), std::string::npos) << closed.out;
  Ran silent = Ssh("silent", "password", "", "true");
  // closed refuses the connection at once, while silent never answers, so the 3-second
  // ConnectTimeout reports "timed out".
  EXPECT_NE(silent.out.find("timed out"), std::string::npos) << silent.out;
}

TEST(PlantExec, ControllerHasItsOwnNamespaces) {
  Ran ran = Exec("nokelva", "hostname; test -d /var/www/KELVA && echo kelva; ps -e --no-headers | wc -l");
  ASSERT_EQ(ran.code, 0) << ran.out;
  EXPECT_EQ(ran.out.substr(0, ran.out.find('\n')), "nokelva");
  // Searching from offset 8 skips the first line "nokelva\n", whose tail would also match
  // "kelva\n".
  EXPECT_EQ(ran.out.find("kelva\n", 8), std::string::npos) << "nokelva has no KELVA tree";
  // init, sshd, lighttpd, php-cgi, the shell, ps and wc: nothing of the machine.
  EXPECT_LT(std::stoi(ran.out.substr(ran.out.rfind('\n', ran.out.size() - 2) + 1)), 15) << ran.out;
  // Exec passes back the shell's own exit code.
  EXPECT_EQ(Exec("pw", "exit 7").code, 7);
  EXPECT_NE(Exec("pw", "test -f /var/www/KELVA/MainMenu.php && echo yes").out.find("yes"),
            std::string::npos);
}

}  // namespace
}  // namespace kelva::plant
