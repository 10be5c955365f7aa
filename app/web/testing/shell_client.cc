/*
 * Starts the program under test as a child with a fresh temporary home folder, reads the address
 * and token it prints on its first output line, then talks to it over loopback HTTP. The
 * constructor opens the event stream before returning and hands it to a reader thread. That thread
 * parses the chunked server-sent events into events_ under mu_ and wakes waiters on cv_. Call and
 * StartJob send one-shot requests through Request, while Events and WaitOutcome read what the
 * reader has stored. The destructor ends the child before shutting the stream down, joining the
 * reader and removing the folder.
 */
#include "app/web/testing/shell_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

extern char** environ;

namespace kelva::app::testing {
namespace {

// Strips whitespace from both ends; the token passes through it so the newline that ends the
// printed line is not kept.
std::string Trim(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  return s.substr(i);
}

int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Takes the chunks of a chunked body off the front of `raw` into `body`.
void Unchunk(std::string& raw, std::string& body) {
  for (;;) {
    size_t eol = raw.find("\r\n");
    if (eol == std::string::npos) return;
    // Each chunk is a hexadecimal size line, the data, then CRLF; for raw = "5\r\nhello\r\n", eol
    // = 1 and n = 5, so 1+2+5+2 = 10 bytes must be present before "hello" is taken.
    size_t n = std::strtoul(raw.substr(0, eol).c_str(), nullptr, 16);
    // An incomplete chunk stays in raw for the next call, so data can be fed in as it arrives; a
    // zero-size chunk appends nothing.
    if (raw.size() < eol + 2 + n + 2) return;
    body += raw.substr(eol + 2, n);
    raw.erase(0, eol + 2 + n + 2);
  }
}

}  // namespace

// Each failure sets problem_ and returns early with ok_ still false; the destructor still cleans
// up whatever was set up by then.
ShellClient::ShellClient(const std::string& program, std::vector<std::string> netnsRun) {
  char tmpl[] = "/tmp/kelva-shell-client-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    problem_ = "no temporary folder";
    return;
  }
  dir_ = tmpl;
  // The child gets a minimal environment instead of this process's: home and configuration point
  // at the fresh folder, so it starts with no saved settings.
  std::vector<std::string> env{"HOME=" + dir_, "XDG_CONFIG_HOME=" + dir_, "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  // KELVA_PLANT_PREFIX is the only variable carried over from the test's own environment.
  if (const char* prefix = std::getenv("KELVA_PLANT_PREFIX")) env.push_back(std::string("KELVA_PLANT_PREFIX=") + prefix);
  std::vector<std::string> argv = std::move(netnsRun);
  // With a non-empty netnsRun the child is that wrapper command and the program path becomes its
  // last argument.
  const bool elsewhere = !argv.empty();
  argv.push_back(program);

  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    problem_ = "no pipe";
    return;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child's standard output goes into the pipe whose first line is read below.
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  int listener = -1;
  if (elsewhere) {
    // Opened here, so it listens in this namespace whichever the program runs in.
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Bound with port 0, so the kernel picks a free loopback port; the port is later taken from
    // the line the program prints.
    if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 16) != 0) {
      problem_ = "no listening socket";
      return;
    }
    // Descriptor 3 with LISTEN_FDS=1 follows the socket-passing convention, where inherited
    // sockets start at descriptor 3.
    posix_spawn_file_actions_adddup2(&fa, listener, 3);
    env.push_back("LISTEN_FDS=1");
  }
  std::vector<char*> envp, args;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  // posix_spawn does not search PATH, so args[0] must be a path; on failure pid_ stays -1 and the
  // start check below reports it.
  if (posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  if (listener >= 0) ::close(listener);
  // The one line: http://127.0.0.1:<port>/#token=<hex>
  std::string line;
  char c;
  pollfd p{out[0], POLLIN, 0};
  // Reads one byte at a time so nothing past the first newline is consumed; each byte may wait up
  // to 30 seconds.
  while (line.find('\n') == std::string::npos && ::poll(&p, 1, 30000) > 0 && ::read(out[0], &c, 1) == 1) {
    line += c;
  }
  ::close(out[0]);
  size_t colon = line.find("127.0.0.1:"), hash = line.find("#token=");
  if (pid_ <= 0 || colon == std::string::npos || hash == std::string::npos) {
    problem_ = program + " did not start (it printed " + line + ")";
    return;
  }
  port_ = std::atoi(line.c_str() + colon + 10);
  token_ = Trim(line.substr(hash + 7));

  // The event stream, open before anything can send an event.
  int fd = Connect(port_);
  // Sent without Connection: close, so the server keeps this response open and streams events on
  // it.
  std::string req = "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                    "\r\nAuthorization: Bearer " + token_ + "\r\nAccept: text/event-stream\r\n\r\n";
  if (fd < 0 || ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != ssize_t(req.size())) {
    problem_ = "the event stream could not be opened";
    if (fd >= 0) ::close(fd);
    return;
  }
  streamFd_ = fd;
  // From here only the reader thread reads fd; the destructor shuts the socket down so its recv
  // returns.
  reader_ = std::thread([this, fd] { ReadEvents(fd); });
  std::unique_lock lock(mu_);
  // The stream says ": connected" first; ReadEvents records it as an event
  // without a channel.
  ok_ = cv_.wait_for(lock, std::chrono::seconds(30), [&] { return !events_.empty() || streamEnded_; }) &&
        !events_.empty();
  if (!ok_) problem_ = "the event stream did not answer";
}

// Ends the child first so the server side closes the stream; shutdown then unblocks the reader in
// any case, and the descriptor is closed only after the join so its number cannot be reused while
// the reader still uses it.
ShellClient::~ShellClient() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  if (streamFd_ >= 0) ::shutdown(streamFd_, SHUT_RDWR);
  if (reader_.joinable()) reader_.join();
  if (streamFd_ >= 0) ::close(streamFd_);
  if (!dir_.empty()) std::filesystem::remove_all(dir_);
}

// Runs on the reader thread until the connection ends: skips the response head once, unchunks each
// new piece and splits the text at blank lines into events. A block without an event: line, such
// as the ": connected" greeting, becomes an event with an empty channel.
void ShellClient::ReadEvents(int fd) {
  std::string raw, text;
  bool body = false;
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    raw.append(buf, size_t(n));
    if (!body) {
      size_t split = raw.find("\r\n\r\n");
      // The head may arrive over several reads; nothing is parsed until its blank line has come.
      if (split == std::string::npos) continue;
      raw.erase(0, split + 4);
      body = true;
    }
    Unchunk(raw, text);
    std::vector<ShellEvent> got;
    for (size_t end; (end = text.find("\n\n")) != std::string::npos; text.erase(0, end + 2)) {
      ShellEvent e;
      std::string block = text.substr(0, end);
      for (size_t at = 0; at <= block.size();) {
        size_t eol = block.find('\n', at);
        if (eol == std::string::npos) eol = block.size();
        std::string l = block.substr(at, eol - at);
        if (l.rfind("event: ", 0) == 0) e.channel = l.substr(7);
        // Parsing with exceptions off gives a discarded value on malformed data instead of
        // throwing on this thread.
        if (l.rfind("data: ", 0) == 0) e.payload = model::Json::parse(l.substr(6), nullptr, false);
        at = eol + 1;
      }
      got.push_back(std::move(e));
    }
    // Events are appended in one batch under the lock, and waiters are woken only when something
    // was added.
    if (!got.empty()) {
      std::lock_guard lock(mu_);
      for (auto& e : got) events_.push_back(std::move(e));
      cv_.notify_all();
    }
  }
  // Set on any end of the stream so waits on cv_ stop early instead of running to their limit.
  std::lock_guard lock(mu_);
  streamEnded_ = true;
  cv_.notify_all();
}

// Sends one request with Connection: close and collects the reply until the server closes or
// nothing arrives for timeoutMs; returns the raw response with its head, or an empty string when
// the connection fails.
std::string ShellClient::Request(const std::string& method, const std::string& path, const std::string& body,
                                 int timeoutMs) {
  int fd = Connect(port_);
  if (fd < 0) return "";
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                    "\r\nAuthorization: Bearer " + token_ +
                    "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body;
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string got;
  char buf[65536];
  pollfd p{fd, POLLIN, 0};
  // The timeout applies to each wait between reads, not to the whole exchange.
  while (::poll(&p, 1, timeoutMs) > 0) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, size_t(n));
  }
  ::close(fd);
  return got;
}

// Accepts only a 200 status with a body of the form {"result": ...}, unchunking it first when the
// head says chunked; anything else adds a test failure and gives null JSON.
model::Json ShellClient::Call(const std::string& name, model::Json args) {
  std::string answer =
      Request("POST", "/api/call", model::Json{{"name", name}, {"args", std::move(args)}}.dump(), 120000);
  size_t split = answer.find("\r\n\r\n");
  if (answer.compare(0, 12, "HTTP/1.1 200") != 0 || split == std::string::npos) {
    ADD_FAILURE() << name << ": " << answer;
    return model::Json();
  }
  std::string head = answer.substr(0, split), raw = answer.substr(split + 4), payload = raw;
  if (head.find("chunked") != std::string::npos) {
    payload.clear();
    Unchunk(raw, payload);
  }
  model::Json j = model::Json::parse(payload, nullptr, false);
  if (!j.is_object() || !j.contains("result")) {
    ADD_FAILURE() << name << " answered " << payload;
    return model::Json();
  }
  return j["result"];
}

// Repeats the call every 20 ms while its result text equals busyText, until 10 seconds have
// passed; returns the last result, as text or as the dump of a non-string result.
std::string ShellClient::StartJob(const std::string& name, model::Json args, const std::string& busyText) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    model::Json r = Call(name, args);
    std::string refusal = r.is_string() ? r.get<std::string>() : r.dump();
    if (refusal != busyText || std::chrono::steady_clock::now() > end) return refusal;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Copies the matching payloads under the lock, so callers can use them while the reader keeps
// appending.
std::vector<model::Json> ShellClient::Events(const std::string& channel) const {
  std::lock_guard lock(mu_);
  std::vector<model::Json> out;
  for (const auto& e : events_) {
    if (e.channel == channel) out.push_back(e.payload);
  }
  return out;
}

// from counts only events of this channel: from = 2 skips the channel's first two events, whatever
// else arrived between them.
model::Json ShellClient::WaitOutcome(const std::string& channel, size_t from, std::chrono::seconds limit) {
  std::unique_lock lock(mu_);
  model::Json found;
  auto has = [&] {
    size_t i = 0;
    for (const auto& e : events_) {
      if (e.channel != channel) continue;
      if (i++ >= from && e.payload.is_object() && e.payload.contains("outcome")) {
        found = e.payload;
        return true;
      }
    }
    // An ended stream also stops the wait; found then stays null, which the check below reports as
    // a failure.
    return streamEnded_;
  };
  if (!cv_.wait_for(lock, limit, has) || found.is_null()) {
    ADD_FAILURE() << "no outcome on " << channel << " within " << limit.count() << " s";
  }
  return found;
}

}  // namespace kelva::app::testing
