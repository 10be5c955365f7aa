/*
 * Implements WaitWeb by polling the two controller pages through one reused libcurl handle until
 * two checks in a row succeed. Client::Get sets every option again on each request, caps its time
 * by what is left of the context, drops the body through Discard and lets Progress abort when the
 * context ends. Check asks for the paths in order and stops at the first failure. WaitWeb counts
 * consecutive good checks and sleeps between them in 50 ms slices.
 */
#include "internal/tlsconf/waitweb.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <mutex>
#include <thread>

#include "internal/base/format.h"
#include "internal/remote/host.h"

namespace kelva::tlsconf {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kPaths[] = {"/wbm/", "/KELVA/MainMenu.php"};
constexpr size_t kBodyCap = 1 << 20;  // a body is never kept; past this the answer is in

// Per-request state reached by both callbacks through their user pointer; it lives on Get's stack
// for one curl_easy_perform.
struct Transfer {
  const base::Context* ctx;
  size_t body = 0;
};

// Counts the bytes and drops them. Once more than 1 MiB has arrived it returns 0, which libcurl
// reports as CURLE_WRITE_ERROR, and Get still counts that as an answer.
size_t Discard(char*, size_t size, size_t nmemb, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->body += size * nmemb;
  return t->body > kBodyCap ? 0 : size * nmemb;
}

// A non-zero return aborts the transfer with CURLE_ABORTED_BY_CALLBACK, so a cancelled context
// stops a request before its timeout.
int Progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->ctx->Done() ? 1 : 0;
}

// The host part of "scheme://host[:port][/...]".
std::string HostOf(const std::string& base) {
  size_t start = base.find("://");
  // Without a scheme the host starts at position 0.
  start = start == std::string::npos ? 0 : start + 3;
  size_t end = base.find_first_of(":/?#", start);
  if (end != std::string::npos && base[end] == ':' && base[start] == '[') end = base.find(']', start);
  return base.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

class Client {
 public:
  // The process-wide libcurl init runs once through call_once. curl_easy_init may return null,
  // which Get then reports on every call.
  Client(const base::Context& ctx, const WaitOptions& options) : ctx_(ctx), options_(options) {
    static std::once_flag init;
    std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    curl_ = curl_easy_init();
  }
  ~Client() {
    if (curl_) curl_easy_cleanup(curl_);  // closes the kept connections
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // One page: no error when it answered below 500.
  base::Error Get(const std::string& url, const std::string& path) {
    if (curl_ == nullptr) return base::Error("GET " + url + ": cannot make an HTTP client");
    Transfer t{&ctx_};
    char errbuf[CURL_ERROR_SIZE] = "";
    // Example: a 5 s request limit with 2 s left on the context gives 2000 ms. A zero or negative
    // value is raised to 1 ms below, because 0 means no timeout to libcurl.
    auto limit = std::min<Clock::duration>(options_.request, ctx_.Left());
    long ms = long(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count());
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    // Keeps libcurl from using signals for its timeouts, as the wait may run on any thread.
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT_MS, ms > 0 ? ms : 1L);
    // An empty proxy together with NOPROXY "*" means proxy environment variables are not used.
    curl_easy_setopt(curl_, CURLOPT_PROXY, "");
    curl_easy_setopt(curl_, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl_, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl_, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl_, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl_, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(curl_, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(curl_, CURLOPT_SSLVERSION, long(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(curl_, CURLOPT_USERAGENT, "KELVA-Updater");
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, Discard);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(curl_, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl_, CURLOPT_XFERINFOFUNCTION, Progress);
    curl_easy_setopt(curl_, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(curl_, CURLOPT_ERRORBUFFER, errbuf);
    // The same handle is used for each request, so connections kept from earlier checks are
    // reused.
    CURLcode rc = curl_easy_perform(curl_);
    long status = 0;
    // status stays 0 when no response arrived.
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
    // An abort maps to the context's error only when the context has really ended; otherwise it
    // falls through as a transport error.
    if (rc == CURLE_ABORTED_BY_CALLBACK && ctx_.Done()) return base::Error(ctx_.Err());
    const bool answered = rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && t.body > kBodyCap);
    if (!answered) {
      // libcurl's detailed message in the error buffer is preferred over the generic text for the
      // code.
      std::string why = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
      return base::Error("GET " + url + ": " + base::ToLower(why));
    }
    if (status >= 500) return base::Error(path + " answered " + std::to_string(status));
    return {};
  }

 private:
  const base::Context& ctx_;
  const WaitOptions& options_;
  CURL* curl_ = nullptr;
};

bool IsDotted(const std::string& host) {
  in_addr a;
  return inet_pton(AF_INET, host.c_str(), &a) == 1;
}

// Returns the first error, so the second page is asked for only when the first one answered.
base::Error Check(Client& client, const std::string& baseUrl) {
  const std::string host = HostOf(baseUrl);
  for (const char* path : kPaths) {
    const std::string url = baseUrl + path;
    // The result depends only on the host, so a refused host already fails at the first path,
    // before any request is made.
    if (remote::AllNumericName(host) && !IsDotted(host)) {
      return base::Error("GET " + url + ": lookup " + host + ": no such host");
    }
    if (base::Error err = client.Get(url, path)) return err;
  }
  return {};
}

}  // namespace

base::Error WaitWeb(const base::Context& ctx, const std::string& baseUrl, std::chrono::nanoseconds timeout,
                    const WaitOptions& options) {
  Client client(ctx, options);
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
  // Good checks in a row, 0 or 1; a second good check returns success.
  int good = 0;
  while (true) {
    base::Error err = Check(client, baseUrl);
    // Checked after every check, so the context's error takes precedence over the check's own
    // result.
    if (!ctx.Err().empty()) return base::Error(ctx.Err());
    if (err) {
      good = 0;
    } else if (good == 1) {
      return {};
    } else {
      good = 1;
    }
    // Gives up when one more pause would pass the deadline. Example: with a 10 s timeout and a 1 s
    // interval, a first good check at 9.5 s cannot be confirmed, and the wait ends with "answered
    // only once".
    if (Clock::now() + options.interval > deadline) {
      if (err) return err;
      return base::Error("answered only once within " + base::FormatDuration(timeout));
    }
    // The pause, cut short when the context ends.
    const auto until = Clock::now() + options.interval;
    while (Clock::now() < until) {
      if (ctx.Done()) return base::Error(ctx.Err());
      // Slices of at most 50 ms, so a cancelled context is noticed within about that time.
      std::this_thread::sleep_for(std::min<Clock::duration>(until - Clock::now(), std::chrono::milliseconds(50)));
    }
  }
}

}  // namespace kelva::tlsconf
