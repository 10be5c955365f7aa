/*
 * Starts the program under test by fork and execve, handing it a loopback listening socket opened
 * here as descriptor 3, then reads the token from its first output line and builds the origin from
 * that socket's port. A reader thread keeps a libcurl GET of /api/events open, parsing each
 * blank-line-separated block into events_ under mu_ and signalling cv_. Call and Answer post JSON
 * with libcurl on the caller's thread. Start returns only once the stream has delivered data. The
 * destructor sets stop_, ends the child, joins the reader and removes the folder.
 */
#include "app/web/testing/shell_driver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

extern char** environ;
#include <filesystem>

namespace kelva::app::testing {
namespace {

// libcurl write callback: appends each piece to the std::string given as write data and returns
// its full size, which tells libcurl it was taken.
size_t Append(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// Reads one line from the pipe within the limit.
std::string ReadLine(int fd, std::chrono::seconds limit) {
  std::string line;
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    // Polls in 100 ms steps so the overall limit is checked between them; a timeout or end of file
    // gives an empty string, never a partial line.
    if (::poll(&p, 1, 100) <= 0) continue;
    char c;
    if (::read(fd, &c, 1) != 1) break;
    if (c == '\n') return line;
    line += c;
  }
  return "";
}

}  // namespace

// Each failure adds a test failure and returns null; the half-built driver is then destroyed,
// which removes the folder and, once the child exists, ends it.
std::unique_ptr<ShellDriver> ShellDriver::Start(const std::string& program, const Options& options) {
  std::unique_ptr<ShellDriver> d(new ShellDriver);
  char tmpl[] = "/tmp/kelva-shell-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    ADD_FAILURE() << "no temporary folder";
    return nullptr;
  }
  d->dir_ = tmpl;

  int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // Port 0 lets the kernel choose; getsockname then reads the chosen port into a, which the origin
  // below uses.
  if (sock < 0 || ::bind(sock, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(sock, 16) != 0 ||
      ::getsockname(sock, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ADD_FAILURE() << "cannot listen on 127.0.0.1";
    return nullptr;
  }
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return nullptr;

  std::vector<std::string> args;
  if (options.secondPC) {
    // The second-PC case runs the program through the simulator tool's pc --second command, with
    // the program path after --.
    args = {KELVA_SIM_TOOL, "pc", "--second", "--", program};
  } else {
    args = {program};
  }
  // The child's environment, made before fork: after it only exec follows.
  std::vector<std::string> env = {"LISTEN_FDS=1", "XDG_CONFIG_HOME=" + d->dir_, "HOME=" + d->dir_};
  for (const std::string& e : options.env) env.push_back(e);
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view v(*e);
    // Inherited variables are dropped when they start with LISTEN_, are ones this driver sets, or
    // share a "NAME=" prefix with options.env, so the driver's value is the one the child sees.
    bool replaced = v.starts_with("LISTEN_") || v.starts_with("XDG_CONFIG_HOME=") || v.starts_with("HOME=");
    for (const std::string& own : options.env) replaced = replaced || v.starts_with(own.substr(0, own.find('=') + 1));
    if (!replaced) env.emplace_back(v);
  }
  std::vector<char*> envp;
  for (std::string& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  for (std::string& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);

  // execve does not search PATH, so argv[0] must be a path; if it fails the child exits with 127,
  // the pipe reaches end of file and Start reports that no address was printed.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(sock, 3);  // without close-on-exec
    ::dup2(out[1], 1);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(sock);
  ::close(out[1]);
  // Stored before the line is checked, so the destructor ends the child on any later failure.
  d->pid_ = pid;
  std::string line = ReadLine(out[0], std::chrono::seconds(15));
  ::close(out[0]);
  size_t at = line.find("#token=");
  if (at == std::string::npos) {
    ADD_FAILURE() << "the browser shell printed no address (got \"" << line << "\")";
    return nullptr;
  }
  // The rest of the line after "#token=" (7 characters); ReadLine has already removed the newline.
  d->token_ = line.substr(at + 7);
  d->origin_ = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  // The thread holds a raw pointer; the destructor joins it before the driver's members go away.
  d->reader_ = std::thread([p = d.get()] { p->ReadEvents(); });
  // The stream must be open before anything emits: wait for its greeting.
  {
    std::unique_lock lock(d->mu_);
    if (!d->cv_.wait_for(lock, std::chrono::seconds(10), [&] { return d->streaming_; })) {
      ADD_FAILURE() << "the browser shell's event stream did not open";
    }
  }
  return d;
}

// stop_ comes first so the reader's progress callback aborts the transfer; SIGTERM gets up to 100
// checks 50 ms apart, about five seconds, before SIGKILL.
ShellDriver::~ShellDriver() {
  stop_ = true;
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  if (reader_.joinable()) reader_.join();
  if (!dir_.empty()) std::filesystem::remove_all(dir_);
}

// Blocking POST with the bearer token and a 180-second limit; a transport failure adds a non-fatal
// test failure and returns whatever body arrived, possibly empty. The HTTP status is not checked.
std::string ShellDriver::Post(const std::string& path, const std::string& body) {
  CURL* c = curl_easy_init();
  std::string got;
  curl_slist* h = curl_slist_append(nullptr, ("Authorization: Bearer " + token_).c_str());
  h = curl_slist_append(h, "Content-Type: application/json");
  const std::string url = origin_ + path;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
  // libcurl keeps only the pointer for POSTFIELDS, so body must outlive curl_easy_perform, which
  // it does as a parameter.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Append);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &got);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 180L);
  CURLcode rc = curl_easy_perform(c);
  EXPECT_EQ(rc, CURLE_OK) << path << ": " << curl_easy_strerror(rc);
  curl_slist_free_all(h);
  curl_easy_cleanup(c);
  return got;
}

// Returns the whole answer object; a body that does not parse adds a failure and comes back as the
// discarded value.
model::Json ShellDriver::Call(const std::string& name, const model::Json& args) {
  std::string body = Post("/api/call", model::Json{{"name", name}, {"args", args}}.dump());
  model::Json j = model::Json::parse(body, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << name << " answered " << body;
  return j;
}

// The reply is ignored; the server answers an id that matches no open dialog with a null result
// too.
void ShellDriver::Answer(int64_t id, const std::string& answer) {
  Post("/api/answer", model::Json{{"id", id}, {"answer", answer}}.dump());
}

// Runs on the reader thread; curl_easy_perform blocks until the server ends the stream or the
// progress callback returns nonzero.
void ShellDriver::ReadEvents() {
  CURL* c = curl_easy_init();
  curl_slist* h = curl_slist_append(nullptr, ("Authorization: Bearer " + token_).c_str());
  const std::string url = origin_ + "/api/events";
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
  // The lambda captures nothing, so + turns it into the plain function pointer libcurl's C
  // interface takes; the driver arrives through WRITEDATA.
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t n, void* self) -> size_t {
    auto* d = static_cast<ShellDriver*>(self);
    std::lock_guard lock(d->mu_);
    d->pending_.append(data, size * n);
    // Events are separated by a blank line: "event: NAME\ndata: JSON\n\n".
    size_t end;
    // An incomplete block stays in pending_ until a later piece completes it.
    while ((end = d->pending_.find("\n\n")) != std::string::npos) {
      std::string block = d->pending_.substr(0, end);
      d->pending_.erase(0, end + 2);
      ShellEvent e;
      size_t pos = 0;
      while (pos < block.size()) {
        size_t nl = block.find('\n', pos);
        std::string line = block.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? block.size() : nl + 1;
        if (line.starts_with("event: ")) e.channel = line.substr(7);
        if (line.starts_with("data: ")) e.payload = model::Json::parse(line.substr(6), nullptr, false);
      }
      // Blocks without an event line, such as the greeting and keep-alive comments, are dropped,
      // so Mark and WaitEvent's from count only named events.
      if (!e.channel.empty()) d->events_.push_back(std::move(e));
    }
    // Any data at all, the greeting included, marks the stream as open for Start.
    d->streaming_ = true;
    d->cv_.notify_all();
    return size * n;
  });
  curl_easy_setopt(c, CURLOPT_WRITEDATA, this);
  // libcurl calls the progress callback only with NOPROGRESS off; it is how stop_ reaches the
  // blocked transfer.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION,
                   +[](void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) -> int {
                     return static_cast<ShellDriver*>(self)->stop_ ? 1 : 0;
                   });
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, this);
  curl_easy_perform(c);
  curl_slist_free_all(h);
  curl_easy_cleanup(c);
}

// from indexes all stored events, as Mark returns them; the first match at or after it wins. On
// timeout found stays null and no test failure is added here.
model::Json ShellDriver::WaitEvent(const std::string& channel, const std::function<bool(const model::Json&)>& match,
                                   std::chrono::seconds limit, size_t from) {
  std::unique_lock lock(mu_);
  model::Json found;
  // match runs with mu_ held, so it must not call back into this driver.
  cv_.wait_for(lock, limit, [&] {
    for (size_t i = from; i < events_.size(); ++i) {
      if (events_[i].channel == channel && match(events_[i].payload)) {
        found = events_[i].payload;
        return true;
      }
    }
    return false;
  });
  return found;
}

size_t ShellDriver::Mark() const {
  std::lock_guard lock(mu_);
  return events_.size();
}

std::vector<model::Json> ShellDriver::Events(const std::string& channel) const {
  std::lock_guard lock(mu_);
  std::vector<model::Json> out;
  for (const ShellEvent& e : events_) {
    if (e.channel == channel) out.push_back(e.payload);
  }
  return out;
}

}  // namespace kelva::app::testing
