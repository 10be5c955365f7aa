/*
 * Exercises SweepOrder and Scan against real listening sockets on 127.0.0.x addresses, so each
 * swept host can be a distinct address sharing one port. Listener makes hosts that accept
 * connections, or with blackhole, hosts whose connection attempts hang. Recorder captures probe
 * and report calls under a mutex because they run on Scan's worker threads. The tests cover which
 * hosts are probed and reported, the early return, waking hung connects on cancel, a probe that
 * finishes after cancel, the probe-slot cap, and workers that cannot start.
 */
#include "internal/discover/scan.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <latch>
#include <mutex>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kelva::discover {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

uint32_t Loop(uint8_t last) { return (uint32_t{127} << 24) | last; }

// A listening socket on 127.0.0.`last`:port. With `blackhole`, its accept
// queue is filled so that further connection attempts hang unanswered.
class Listener {
 public:
  // Port 0 lets the system pick a port; getsockname reads it back so later Listeners can bind the
  // same port on other loopback addresses.
  Listener(uint8_t last, uint16_t port, bool blackhole = false) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(Loop(last));
    // A blackhole listener uses a backlog of 0 so that two pending attempts already fill it.
    ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && listen(fd_, blackhole ? 0 : 64) == 0;
    socklen_t len = sizeof sa;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    if (ok_ && blackhole) {
      // Two attempts fill a backlog of 0; they stay pending for the test's life.
      for (int i = 0; i < 2; ++i) {
        int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        fillers_.push_back(c);
      }
      // Gives the two filler connects a moment to reach the accept queue before the scan's own
      // attempts arrive.
      usleep(50 * 1000);
    }
  }
  ~Listener() {
    // The fillers are closed before the listener they occupy.
    for (int c : fillers_) close(c);
    close(fd_);
  }
  bool ok() const { return ok_; }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
  uint16_t port_ = 0;
  std::vector<int> fillers_;
};

// 127.0.0.0/29 seen from 127.0.0.1: the sweep covers .2 to .6.
std::vector<Prefix> LoopPrefix() {
  return {Prefix{"lo", "127.0.0.0/29", Loop(0), 0xfffffff8u, Loop(1)}};
}

struct Recorder {
  std::mutex mu;
  std::vector<std::string> probed, reported;
  // The list is captured by value. Every probed host is recorded, but it is marked for listing
  // only when it is in the set.
  ProbeFunc Probe(std::set<std::string> list) {
    return [this, list](const std::string& host) {
      std::lock_guard lock(mu);
      probed.push_back(host);
      return std::pair{model::Device{host, "kelva"}, list.count(host) > 0};
    };
  }
  ReportFunc Report() {
    return [this](const model::Device& d) {
      std::lock_guard lock(mu);
      reported.push_back(d.Host);
    };
  }
};

TEST(SweepOrder, CollectsEachAddressOncePrefixByPrefix) {
  std::vector<Prefix> p = {Prefix{"a", "", Loop(4), 0xfffffffcu, Loop(6)},
                           Prefix{"b", "", Loop(0), 0xfffffff8u, Loop(1)}};
  // Prefix a (the /30 at .4, self .6) gives only .5. Prefix b (the /29, self .1) gives .2 to .6,
  // but .5 was already seen. The result is .5, then .2, .3, .4, .6.
  EXPECT_THAT(SweepOrder(p), ElementsAre(Loop(5), Loop(2), Loop(3), Loop(4), Loop(6)));
}

TEST(Scan, ProbesOnlyHostsThatAnswerAndReportsListedOnes) {
  Listener first(3, 0);
  ASSERT_TRUE(first.ok());
  Listener second(5, first.port());
  Listener silent(4, first.port(), /*blackhole=*/true);
  ASSERT_TRUE(second.ok() && silent.ok());
  Recorder rec;
  ScanLimits limits;
  limits.Port = first.port();
  // Nothing listens on .2 or .6, and the blackhole at .4 runs out its default 300 ms limit. Only
  // .3 and .5 answer; with two probe slots their probe order is free, and only .3 is in the list.
  Scan(std::stop_token{}, LoopPrefix(), rec.Probe({"127.0.0.3"}), rec.Report(), limits);
  EXPECT_THAT(rec.probed, UnorderedElementsAre("127.0.0.3", "127.0.0.5"));
  EXPECT_THAT(rec.reported, ElementsAre("127.0.0.3"));
}

TEST(Scan, ReturnsAtOnceWithoutReportOrPrefixes) {
  Recorder rec;
  // The first call has no prefixes and the second a null report; both must return before any
  // probe.
  Scan(std::stop_token{}, {}, rec.Probe({}), rec.Report());
  Scan(std::stop_token{}, LoopPrefix(), rec.Probe({}), nullptr);
  EXPECT_TRUE(rec.probed.empty());
}

TEST(Scan, CancellingEndsConnectsInProgress) {
  Listener probe_port(2, 0, true);
  ASSERT_TRUE(probe_port.ok());
  std::vector<std::unique_ptr<Listener>> holes;
  // Every swept host from .2 to .6 hangs, and the two-minute ConnectLimit keeps the scan running.
  // The check after 300 ms confirms the attempts are pending before stop.
  for (uint8_t h = 3; h <= 6; ++h) holes.push_back(std::make_unique<Listener>(h, probe_port.port(), true));
  Recorder rec;
  ScanLimits limits;
  limits.Port = probe_port.port();
  limits.ConnectLimit = std::chrono::minutes(2);
  std::stop_source stop;
  auto done = std::async(std::launch::async, [&] { Scan(stop.get_token(), LoopPrefix(), rec.Probe({}), rec.Report(), limits); });
  EXPECT_EQ(done.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  stop.request_stop();
  // Without the wake-up the attempts would last their two-minute limit.
  EXPECT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // No connection ever completes, so nothing reaches the probe stage.
  EXPECT_TRUE(rec.probed.empty());
}

TEST(Scan, RunningProbeFinishesAndIsReportedAfterCancel) {
  Listener a(3, 0);
  ASSERT_TRUE(a.ok());
  Listener b(5, a.port());
  std::stop_source stop;
  std::latch entered(1), release(1);
  std::atomic<int> probes{0};
  std::vector<std::string> reported;
  ScanLimits limits;
  limits.Port = a.port();
  // With one prober, the first probe blocks on `release` while the other answering host waits in
  // the queue behind it.
  limits.ProbeSlots = 1;
  auto done = std::async(std::launch::async, [&] {
    Scan(
        stop.get_token(), LoopPrefix(),
        [&](const std::string& host) {
          if (probes.fetch_add(1) == 0) {
            entered.count_down();
            release.wait();
          }
          return std::pair{model::Device{host, "kelva"}, true};
        },
        [&](const model::Device& d) { reported.push_back(d.Host); }, limits);
  });
  entered.wait();
  // Let the sweep finish so the second host is queued behind the running probe.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Stop comes before release. Pop can still hand out the queued host, but the prober's stop check
  // returns first, so exactly one probe runs and its Device is still reported.
  stop.request_stop();
  release.count_down();
  done.wait();
  EXPECT_EQ(probes.load(), 1);
  ASSERT_EQ(reported.size(), 1u);
}

TEST(Scan, RunsAtMostTheProbeSlotsAtOnce) {
  Listener first(2, 0);
  ASSERT_TRUE(first.ok());
  std::vector<std::unique_ptr<Listener>> more;
  for (uint8_t h = 3; h <= 6; ++h) more.push_back(std::make_unique<Listener>(h, first.port()));
  std::atomic<int> running{0}, peak{0}, total{0};
  ScanLimits limits;
  limits.Port = first.port();
  Scan(
      std::stop_token{}, LoopPrefix(),
      [&](const std::string& host) {
        int now = ++running;
        int p = peak.load();
        // compare_exchange_weak reloads p on failure, so the loop only ever raises peak, and only
        // while this probe's count is higher.
        while (now > p && !peak.compare_exchange_weak(p, now)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        --running;
        ++total;
        return std::pair{model::Device{host}, false};
      },
      [](const model::Device&) {}, limits);
  EXPECT_EQ(total.load(), 5);
  // Five answering hosts each hold a probe for 100 ms, so both default probe slots fill, but never
  // more than two.
  EXPECT_EQ(peak.load(), 2);
}

TEST(Scan, AWorkerThatCannotStartStopsTheScanWithItsError) {
  Listener a(3, 0);
  ASSERT_TRUE(a.ok());
  Listener b(5, a.port());
  // Refused at the first prober, the second prober, the first sweeper and a
  // later sweeper (2 probe slots, 16 port slots).
  for (int allowed : {0, 1, 2, 7}) {
    SCOPED_TRACE(allowed);
    std::atomic<int> starts{0};
    ScanLimits limits;
    limits.Port = a.port();
    // Counts every start attempt, refusing from index `allowed` on and starting a real thread
    // otherwise.
    limits.StartThread = [&](std::function<void()> fn) -> base::Expected<std::jthread> {
      if (starts.fetch_add(1) >= allowed) return base::Error("could not start a thread: Resource temporarily unavailable");
      return base::StartThread(std::move(fn));
    };
    Recorder rec;
    auto done = std::async(std::launch::async, [&] {
      return Scan(std::stop_token{}, LoopPrefix(), rec.Probe({"127.0.0.3", "127.0.0.5"}), rec.Report(), limits);
    });
    ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the scan hangs";
    EXPECT_EQ(done.get().message(), "could not start a thread: Resource temporarily unavailable");
    // The refused attempt is counted, so allowed + 1 means no start was tried after it.
    EXPECT_EQ(starts.load(), allowed + 1) << "nothing is started after the refusal";
  }
}

}  // namespace
}  // namespace kelva::discover
