// The POSIX side of the self-update's file and process layer.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "internal/base/format.h"
#include "internal/release/system.h"

// The process environment, which Start copies while leaving out the socket-passing variables.
extern char** environ;

namespace kelva::release {

// Program files here carry no name suffix.
const char kProgramSuffix[] = "";

namespace {

// Reads errno when called, so it must be the first call after the failure. Callers that make
// another call in between first save the code and pass it, as ReadFile does around close.
base::Error Errno(const std::string& what, int err = errno) {
  return base::Error(what + ": " + std::strerror(err));
}

// Returns 16 hex characters from 8 bytes of /dev/urandom. If the device cannot be opened or read
// fully, it falls back to the pid, a per-process counter and the monotonic clock.
std::string RandomPart() {
  unsigned char bytes[8];
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  bool ok = fd >= 0 && ::read(fd, bytes, sizeof bytes) == static_cast<ssize_t>(sizeof bytes);
  if (fd >= 0) ::close(fd);
  if (!ok) {
    // Only uniqueness matters (the file is created exclusively).
    static unsigned counter = 0;
    std::string fallback = std::to_string(::getpid()) + "-" + std::to_string(++counter) + "-" +
                           std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
    return fallback;
  }
  return base::Hex(std::string_view(reinterpret_cast<char*>(bytes), sizeof bytes));
}

// Owns the descriptor opened by CreateTemp. The destructor calls Close, so a file left open is
// still synced and closed, but the error from that close is dropped.
class PosixFile : public WritableFile {
 public:
  PosixFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~PosixFile() override { Close(); }
  base::Error Write(std::string_view data) override {
    // A write may take fewer bytes than asked. The loop retries on EINTR and advances by what was
    // written, and a zero-byte write is treated as an error so the loop cannot spin.
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return Errno("write " + path_);
      data.remove_prefix(static_cast<size_t>(n));
      written_ += n;
    }
#if defined(__linux__)
    // Starts writing out what has piled up while more arrives, so the sync
    // in Close has little left to wait for.
    if (written_ - flushed_ >= kFlushEvery) {
      ::sync_file_range(fd_, flushed_, written_ - flushed_, SYNC_FILE_RANGE_WRITE);
      // Example: after 1.5 MiB written and nothing flushed, a write-out of the range from 0 to 1.5
      // MiB is started, and the next one waits for another full MiB.
      flushed_ = written_;
    }
#endif
    return {};
  }
  // Idempotent because fd_ is set to -1. EINVAL from fdatasync means the file cannot be synced and
  // is not treated as an error. A close failure is reported only when the sync succeeded, so the
  // first error wins.
  base::Error Close() override {
    if (fd_ < 0) return {};
    base::Error err;
    // On the disk before anyone renames it into place.
    if (::fdatasync(fd_) != 0 && errno != EINVAL) err = Errno("sync " + path_);
    if (::close(fd_) != 0 && !err) err = Errno("close " + path_);
    fd_ = -1;
    return err;
  }
  const std::string& Path() const override { return path_; }

 private:
  // 1 MiB between write-out requests.
  static constexpr off_t kFlushEvery = 1 << 20;
  int fd_;
  std::string path_;
  off_t written_ = 0, flushed_ = 0;
};

// Polls a non-blocking waitpid every 20 ms. The outcome is kept in ended_ because a process can be
// reaped only once, so later calls return it at once.
class PosixChild : public Child {
 public:
  explicit PosixChild(pid_t pid) : pid_(pid) {}
  std::optional<std::string> WaitEnded(std::chrono::milliseconds limit) override {
    if (ended_) return ended_;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        if (WIFEXITED(status)) ended_ = "exit status " + std::to_string(WEXITSTATUS(status));
        else if (WIFSIGNALED(status)) ended_ = "signal " + std::to_string(WTERMSIG(status));
        else ended_ = "status " + std::to_string(status);
        return ended_;
      }
      if (r < 0 && errno != EINTR) return std::nullopt;  // not ours to wait for
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

 private:
  pid_t pid_;
  std::optional<std::string> ended_;
};

class PosixSystem : public System {
 public:
  base::Expected<std::string> Executable() override {
    // readlink writes no terminator, so exactly n bytes form the path.
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return Errno("cannot find the running program");
    return std::string(buf, static_cast<size_t>(n));
  }

  std::string TempDir() override {
    const char* t = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset.
    return t != nullptr && t[0] != 0 ? std::string(t) : std::string("/tmp");
  }

  base::Expected<std::vector<DirEntry>> List(const std::string& dir) override {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return Errno("list " + dir);
    std::vector<DirEntry> out;
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      struct stat st {};
      // fstatat on the open folder with AT_SYMLINK_NOFOLLOW gives the lstat view the header
      // promises. An entry that cannot be stat'ed is listed as not regular rather than dropped.
      bool regular = ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
      out.push_back({std::move(name), regular});
    }
    ::closedir(d);
    return out;
  }

  bool Exists(const std::string& path) override {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
  }

  bool IsRegularFile(const std::string& path) override {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  }

  base::Error Remove(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) return Errno("remove " + path);
    return {};
  }

  base::Error Rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) return Errno("rename " + from + " to " + to);
    return {};
  }

  base::Expected<std::unique_ptr<WritableFile>> CreateTemp(const std::string& dir, const std::string& prefix,
                                                           const std::string& suffix) override {
    for (int attempt = 0; attempt < 10; ++attempt) {
      std::string path = JoinPath(dir, prefix + RandomPart() + suffix);
      // O_EXCL together with O_NOFOLLOW refuses an existing name or a planted link, and 0600 keeps
      // the file to the user. Only EEXIST leads to another random name, for up to 10 tries.
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (fd >= 0) return std::unique_ptr<WritableFile>(new PosixFile(fd, path));
      if (errno != EEXIST) return Errno("create " + path);
    }
    return base::Error("create a temporary file in " + dir + ": every name tried exists");
  }

  base::Expected<std::string> ReadFile(const std::string& path, size_t limit) override {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Errno("read " + path);
    std::string out;
    char buf[8192];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // errno is saved before close can change it.
        int err = errno;
        ::close(fd);
        return Errno("read " + path, err);
      }
      if (n == 0) break;
      out.append(buf, static_cast<size_t>(n));
      // The check runs after each append, so a file of exactly `limit` bytes is accepted. A longer
      // one is refused after at most one extra buffer has been read.
      if (out.size() > limit) {
        ::close(fd);
        return base::Error("read " + path + ": longer than " + std::to_string(limit) + " bytes");
      }
    }
    ::close(fd);
    return out;
  }

  base::Error SetMode(const std::string& path, int mode) override {
    if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) return Errno("chmod " + path);
    return {};
  }

  base::Expected<std::unique_ptr<Child>> Start(const std::string& program) override {
    // The environment without the socket-passing convention: the new
    // program must open its own listener, not take over the old one's.
    std::vector<char*> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      std::string_view kv(*e);
      if (kv.starts_with("LISTEN_FDS=") || kv.starts_with("LISTEN_PID=") || kv.starts_with("LISTEN_FDNAMES=")) {
        continue;
      }
      env.push_back(*e);
    }
    // The environment array for posix_spawn must end with a null pointer.
    env.push_back(nullptr);
    std::string dir = DirOf(program);
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    // The standard streams go to /dev/null, every descriptor from 3 up is closed in the child, and
    // the child starts in the program's folder. The _np actions are C library extensions, not
    // POSIX.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    // Its own session, the default handling of every signal (this program
    // ignores SIGPIPE, which a child would otherwise inherit) and no mask.
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv, env.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // posix_spawn returns the error number instead of setting errno, so rc is passed to Errno.
    if (rc != 0) return Errno("start " + program, rc);
    return std::unique_ptr<Child>(new PosixChild(pid));
  }
};

}  // namespace

// One instance for the process, built on first use.
System& System::Real() {
  static PosixSystem real;
  return real;
}

// Example: "/tmp" with "a" and "/tmp/" with "a" both give "/tmp/a"; an empty dir gives the bare
// name.
std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out += name;
  return out;
}

// Example: "/usr/bin/x" gives "/usr/bin", "/x" gives "/", and "x" gives ".".
std::string DirOf(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

// Trailing slashes are dropped first, so "/a/b/" gives "b", while "/" and "///" both give "/".
std::string BaseOf(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos || path == "/" ? path : path.substr(slash + 1));
}

// Names are compared byte for byte.
bool SameName(std::string_view a, std::string_view b) { return a == b; }

}  // namespace kelva::release
