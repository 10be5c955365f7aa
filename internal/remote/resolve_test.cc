/*
 * Tests LookupWithin with injected lookups, so no name server is needed. One lookup is held on a
 * latch past a 50 ms deadline to check the time-out and its classification. Others return an
 * answer or a refusal code straight away. A thread starter that always fails checks that its error
 * is wrapped with the lookup prefix.
 */
#include "internal/remote/resolve.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <latch>

#include "internal/remote/client.h"

namespace kelva::remote {
namespace {

using Clock = std::chrono::steady_clock;

// AI_NUMERICSERV matches the numeric service "22" that both SystemLookup and Answer pass.
addrinfo Hints() {
  addrinfo h{};
  h.ai_family = AF_UNSPEC;
  h.ai_socktype = SOCK_STREAM;
  h.ai_flags = AI_NUMERICSERV;
  return h;
}

// A numeric answer, made without any name server.
int Answer(const std::string& address, addrinfo** out) {
  addrinfo h = Hints();
  // AI_NUMERICHOST makes getaddrinfo parse the literal address and never query a name server.
  h.ai_flags |= AI_NUMERICHOST;
  return ::getaddrinfo(address.c_str(), "22", &h, out);
}

TEST(LookupWithin, ADeadNameServerCostsNoMoreThanTheDeadline) {
  // The lookup hangs as one to a name server that never answers does; the
  // caller gets its time-out at the deadline, and the late answer is freed.
  auto release = std::make_shared<std::latch>(1);
  // Both the latch and the flag are shared with the detached lookup thread, so they are held by
  // shared_ptr and stay valid for as long as that thread runs.
  auto returned = std::make_shared<std::atomic<bool>>(false);
  LookupFunc hangs = [release, returned](const std::string&, const addrinfo&, addrinfo** out) {
    release->wait();
    int rc = Answer("10.213.1.11", out);
    returned->store(true);
    return rc;
  };
  auto got = LookupWithin("kelva-a.plant", Hints(), Clock::now() + std::chrono::milliseconds(50), hangs);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "dial tcp: lookup kelva-a.plant: i/o timeout");
  ASSERT_NE(got.error().As<NetError>(), nullptr);
  EXPECT_TRUE(got.error().As<NetError>()->Timeout);
  // A deadline time-out is classified as "unreachable", the same as a host that does not answer.
  EXPECT_EQ(ClassifyLogin(got.error(), "", false, nullptr).Status, "unreachable");
  // The latch is released only after the deadline has passed, so the lookup thread takes the
  // abandoned path and frees its answer; the loop then waits for it, so the thread is finished
  // before the test ends.
  release->count_down();
  while (!returned->load()) std::this_thread::yield();
}

TEST(LookupWithin, AnswersAndRefusalsBeforeTheDeadline) {
  // The 30 s deadline is far off, so each of these lookups finishes first and only its own result
  // is checked.
  const auto later = Clock::now() + std::chrono::seconds(30);
  auto found = LookupWithin("kelva-a.plant", Hints(), later,
                            [](const std::string&, const addrinfo&, addrinfo** out) { return Answer("10.213.1.11", out); });
  ASSERT_TRUE(found.ok()) << found.error().message();
  ASSERT_NE(found->get(), nullptr);
  char text[INET_ADDRSTRLEN] = "";
  // Reads ai_addr as a sockaddr_in because the answer comes from an IPv4 literal.
  inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(found->get()->ai_addr)->sin_addr, text, sizeof text);
  EXPECT_STREQ(text, "10.213.1.11");

  struct Case {
    int rc;
    std::string want;
    bool timeout;
  };
  // EAI_NONAME gives a plain error with no NetError, while EAI_AGAIN carries a NetError time-out.
  const Case cases[] = {
      {EAI_NONAME, "dial tcp: lookup x.plant: no such host", false},
      {EAI_AGAIN, "dial tcp: lookup x.plant: no answer from the name server: i/o timeout", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    // The lookup returns only a code and never writes to out, so there is no list to free.
    auto got = LookupWithin("x.plant", Hints(), later, [&](const std::string&, const addrinfo&, addrinfo**) { return c.rc; });
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), c.want);
    EXPECT_EQ(got.error().As<NetError>() != nullptr, c.timeout);
  }

  // The starter fails before any thread runs, so SystemLookup is never called and no name server
  // is contacted.
  base::ThreadStarter none = [](std::function<void()>) -> base::Expected<std::jthread> {
    return base::Error("could not start a thread: Resource temporarily unavailable");
  };
  auto refused = LookupWithin("x.plant", Hints(), later, SystemLookup, none);
  EXPECT_EQ(refused.error().message(),
            "dial tcp: lookup x.plant: could not start a thread: Resource temporarily unavailable");
}

}  // namespace
}  // namespace kelva::remote
