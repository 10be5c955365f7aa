#include "internal/discover/scan.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

namespace kelva::discover {
namespace {

// Hosts that answered, handed from the port stage to the probe stage. Never
// full, so the port stage never waits for probes.
class AnswerQueue {
 public:
  void Push(std::string host) {
    {
      std::lock_guard lock(mu_);
      items_.push_back(std::move(host));
    }
    cv_.notify_one();
  }
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  // The next host; false when the queue is closed and empty or `stop` fired.
  bool Pop(std::stop_token stop, std::string& out) {
    std::unique_lock lock(mu_);
    if (!cv_.wait(lock, stop, [&] { return !items_.empty() || closed_; })) return false;
    if (items_.empty()) return false;
    out = std::move(items_.front());
    items_.pop_front();
    return true;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::string> items_;  // guarded by mu_
  bool closed_ = false;            // guarded by mu_
};

// Whether host:port accepts a TCP connection within `limit`. `cancel_fd`
// becoming readable ends the attempt.
bool PortOpen(uint32_t host, uint16_t port, std::chrono::milliseconds limit, int cancel_fd) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(host);
  bool open = false;
  int rc = connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  if (rc == 0) {
    open = true;
  } else if (errno == EINPROGRESS) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd fds[2] = {{fd, POLLOUT, 0}, {cancel_fd, POLLIN, 0}};
      int n = poll(fds, 2, static_cast<int>(left.count()));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || (fds[1].revents & POLLIN)) break;
      if (fds[0].revents) {
        int err = 0;
        socklen_t len = sizeof err;
        open = getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
        break;
      }
    }
  }
  close(fd);
  return open;
}

}  // namespace

std::vector<uint32_t> SweepOrder(const std::vector<Prefix>& prefixes) {
  std::vector<uint32_t> out;
  std::set<uint32_t> seen;
  for (const auto& p : prefixes) {
    for (uint32_t h : Hosts(p.Net, p.Mask, p.Self)) {
      if (seen.insert(h).second) out.push_back(h);
    }
  }
  return out;
}

base::Error Scan(std::stop_token stop, const std::vector<Prefix>& prefixes, const ProbeFunc& probe,
                 const ReportFunc& report, const ScanLimits& limits) {
  if (!report || !probe || prefixes.empty()) return {};
  const std::vector<uint32_t> hosts = SweepOrder(prefixes);

  // The scan's own stop: the caller's, or a worker that could not start.
  std::stop_source own;
  std::stop_callback forward(stop, [&own] { own.request_stop(); });
  const std::stop_token halt = own.get_token();

  // Readable once the scan is stopped: wakes every connect in progress.
  const int cancel_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (cancel_fd < 0) return base::Error(std::string("eventfd: ") + std::strerror(errno));
  AnswerQueue answers;
  std::atomic<size_t> next{0};
  base::Error failed;
  {
    std::stop_callback wake(halt, [cancel_fd] {
      uint64_t one = 1;
      (void)!write(cancel_fd, &one, sizeof one);
    });
    // Starts `n` workers; on the first that cannot start, stops the others.
    auto start = [&](int n, std::vector<std::jthread>& into, const std::function<void()>& work) {
      for (int i = 0; i < n && !failed; ++i) {
        base::Expected<std::jthread> t = limits.StartThread(work);
        if (!t) {
          failed = t.error();
          own.request_stop();
          break;
        }
        into.push_back(std::move(*t));
      }
    };
    std::vector<std::jthread> probers;
    start(limits.ProbeSlots, probers, [&] {
      std::string host;
      while (answers.Pop(halt, host)) {
        if (halt.stop_requested()) return;
        auto [device, list] = probe(host);
        if (list) report(device);
      }
    });
    {
      std::vector<std::jthread> sweepers;
      start(limits.PortSlots, sweepers, [&] {
        while (!halt.stop_requested()) {
          const size_t k = next.fetch_add(1);
          if (k >= hosts.size()) return;
          if (PortOpen(hosts[k], limits.Port, limits.ConnectLimit, cancel_fd) && !halt.stop_requested()) {
            answers.Push(FormatIPv4(hosts[k]));
          }
        }
      });
    }  // every port task has ended
    answers.Close();
    probers.clear();  // every probe task has ended
  }
  close(cancel_fd);
  return failed;
}

}  // namespace kelva::discover
