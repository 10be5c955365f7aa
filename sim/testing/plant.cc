// The plant test main() and the helpers of plant.h.
#include "sim/testing/plant.h"

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

// Provides the plant test main() and the helpers of plant.h. main moves the process into the
// plant's PC network namespace before Google Test starts, so every helper and test then runs from
// there. Controller facts are read from files under the state root, in
// <prefix><plant>/c/<controller>/, and commands go to the kelva-sim tool through Run, which spawns
// a program and gathers its stdout and stderr from one pipe.
extern char** environ;

namespace kelva::plant {
namespace {

// $KELVA_PLANT_PREFIX, which kelva-sim puts in front of every plant name.
std::string Prefix() {
  const char* prefix = std::getenv("KELVA_PLANT_PREFIX");
  return prefix != nullptr ? prefix : "";
}

std::string StateRoot() {
  const char* root = std::getenv("KELVA_SIM_STATE");
  // An unset or empty KELVA_SIM_STATE falls back to /run/kelva-sim.
  return root != nullptr && *root != '\0' ? root : "/run/kelva-sim";
}

// Reads a whole small file; false if it cannot be opened.
bool ReadFile(const std::string& path, std::string* text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  *text = s.str();
  return true;
}

std::string ControllerFile(const std::string& controller, const std::string& file) {
  std::string text;
  // A missing file fails the current test but returns "" so the caller can go on; trailing
  // newlines and carriage returns are dropped, so "pw\r\n" becomes "pw".
  if (!ReadFile(StateRoot() + "/" + Prefix() + Name() + "/c/" + controller + "/" + file, &text)) {
    ADD_FAILURE() << "plant " << Name() << " has no controller " << controller
                  << " (or it is not up)";
    return "";
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// Runs argv with stdout and stderr on one pipe and collects the output.
Ran Run(const std::vector<std::string>& args) {
  int fds[2];
  // O_CLOEXEC keeps both pipe ends out of the child; dup2 onto 1 and 2 makes copies without that
  // flag.
  if (pipe2(fds, O_CLOEXEC) != 0) return {127, std::string("pipe: ") + std::strerror(errno)};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // stdin is /dev/null, so a child never waits on the test's input.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn does not search PATH, so argv[0] must be a path.
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end must be closed here, or read would never see end of file after the
  // child exits.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return {127, args[0] + ": " + std::strerror(rc)};
  }
  Ran ran{0, ""};
  char buf[4096];
  for (;;) {
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n > 0) {
      ran.out.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ran.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return ran;
}

// Wraps s in single quotes for sh, turning each ' into '\'' so that it's becomes 'it'\''s'.
std::string ShellQuote(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'') {
      q += "'\\''";
    } else {
      q += c;
    }
  }
  return q + "'";
}

// Moves the process into the plant's PC network namespace.
void EnterPC() {
  std::string path = "/run/netns/kelva-" + Prefix() + Name() + "-pc";
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "plant test: cannot enter %s: %s (is plant %s up?)\n", path.c_str(),
                 std::strerror(errno), Name().c_str());
    std::exit(2);
  }
  close(fd);
}

}  // namespace

std::string Name() {
  const char* name = std::getenv("KELVA_SIM_PLANT");
  return name != nullptr && *name != '\0' ? name : "demo";
}

std::string Address(const std::string& controller) {
  return ControllerFile(controller, "address");
}

std::string PCAddress() {
  std::string text;
  ReadFile(StateRoot() + "/" + Prefix() + Name() + "/pc-address", &text);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

std::string RootPassword(const std::string& controller) {
  return ControllerFile(controller, "password");
}

Ran Exec(const std::string& controller, const std::string& sh) {
  // The command reaches sh -c inside the controller as a single argv entry, so it needs no
  // quoting.
  return Run({KELVA_SIM_TOOL, "--plant", Name(), "exec", controller, "--", "/bin/sh", "-c", sh});
}

Ran Fault(const std::string& controller, const std::string& args) {
  // Only the tool path, plant and controller are quoted; args stays bare so the shell splits it,
  // and exec hands the tool's exit code straight back.
  std::string cmd = "exec " + ShellQuote(KELVA_SIM_TOOL) + " --plant " + ShellQuote(Name()) +
                    " fault " + ShellQuote(controller) + " " + args;
  return Run({"/bin/sh", "-c", cmd});
}

}  // namespace kelva::plant

int main(int argc, char** argv) {
  bool listing = false;
  for (int i = 1; i < argc; ++i) {
    // --gtest_list_tests only lists tests, so it skips EnterPC and works while the plant is down.
    if (std::strncmp(argv[i], "--gtest_list_tests", 18) == 0) listing = true;
  }
  // Still single-threaded: setns() moves the whole process.
  if (!listing) kelva::plant::EnterPC();
  testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
