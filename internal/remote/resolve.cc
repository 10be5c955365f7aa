/*
 * Looks up a host name on a thread of its own and waits for it only until a deadline. The caller
 * and the thread share one Pending block through a shared_ptr, so the block lives as long as the
 * later of the two. Whichever side takes mu last decides who owns the answer. If the caller has
 * already given up, the thread frees the list itself; otherwise the caller moves it into an
 * AddrList. Return codes are turned into the messages that ClassifyLogin expects.
 */
#include "internal/remote/resolve.h"

#include <condition_variable>
#include <mutex>

#include "internal/base/format.h"
#include "internal/remote/client.h"

namespace kelva::remote {
namespace {

// Deleter for AddrList; it skips null, so an empty AddrList is harmless.
void FreeList(addrinfo* list) {
  if (list != nullptr) ::freeaddrinfo(list);
}

// Shared by the caller and the lookup's thread, which may outlive the call.
struct Pending {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;       // guarded by mu
  bool abandoned = false;  // guarded by mu: the caller has given up
  int rc = 0;              // guarded by mu
  addrinfo* list = nullptr;  // guarded by mu
};

base::Error LookupError(const std::string& host, int rc) {
  const std::string what = "dial tcp: lookup " + host + ": ";
  // A resolver that gave up is flagged as a NetError time-out, so it is classified the same way as
  // a host that does not answer.
  if (rc == EAI_AGAIN) {
    return base::Error::With(what + "no answer from the name server: i/o timeout", NetError{true});
  }
  // These codes all read as "no such host" and carry no NetError.
  if (rc == EAI_NONAME || rc == EAI_NODATA || rc == EAI_FAIL || rc == EAI_ADDRFAMILY) {
    return base::Error(what + "no such host");
  }
  // Any other code uses the system's own text, lower-cased.
  return base::Error(what + base::ToLower(gai_strerror(rc)));
}

}  // namespace

int SystemLookup(const std::string& host, const addrinfo& hints, addrinfo** out) {
  // The service is passed as the string "22", so every address in the answer carries port 22.
  return ::getaddrinfo(host.c_str(), "22", &hints, out);
}

base::Expected<AddrList> LookupWithin(const std::string& host, const addrinfo& hints,
                                      std::chrono::steady_clock::time_point deadline, const LookupFunc& lookup,
                                      const base::ThreadStarter& start) {
  auto pending = std::make_shared<Pending>();
  // The lambda captures host, hints and lookup by value because the thread can outlive this call
  // and its arguments.
  base::Expected<std::jthread> t = start([pending, host, hints, lookup] {
    addrinfo* list = nullptr;
    const int rc = lookup(host, hints, &list);
    std::lock_guard lock(pending->mu);
    // The caller has returned and will never read the list, so the thread frees it here.
    if (pending->abandoned) {
      if (rc == 0) FreeList(list);
      return;
    }
    pending->rc = rc;
    pending->list = rc == 0 ? list : nullptr;
    pending->done = true;
    pending->cv.notify_all();
  });
  if (!t) return base::Error::Wrap("dial tcp: lookup " + host, t.error());
  // Detached so the caller never waits to join a lookup that may still hang; a joinable
  // std::jthread would join in its destructor.
  t->detach();

  std::unique_lock lock(pending->mu);
  // The predicate covers spurious wake-ups and also an answer that arrived before the wait began.
  if (!pending->cv.wait_until(lock, deadline, [&] { return pending->done; })) {
    // Set under mu, so a thread that finishes later sees it and frees its own list.
    pending->abandoned = true;
    return base::Error::With("dial tcp: lookup " + host + ": i/o timeout", NetError{true});
  }
  if (pending->rc != 0) return LookupError(host, pending->rc);
  // The exchange leaves null in Pending, so the AddrList is the only owner of the list.
  return AddrList(std::exchange(pending->list, nullptr), FreeList);
}

}  // namespace kelva::remote
