#include "internal/discover/page.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <mutex>

#include "internal/remote/host.h"

namespace kelva::discover {
namespace {

struct Body {
  std::string data;
  size_t cap = 0;
};

size_t Collect(char* ptr, size_t size, size_t nmemb, void* user) {
  auto* body = static_cast<Body*>(user);
  const size_t n = size * nmemb;
  const size_t room = body->cap - body->data.size();
  body->data.append(ptr, n < room ? n : room);
  // Returning less than n ends the transfer once the cap is reached.
  return n < room ? n : room;
}

// A request is not started with less time than this left: it could not
// fetch a page from a controller, and a timer that fires a little early on
// the request before would let the next one race the overall limit.
constexpr std::chrono::milliseconds kShortestRequest{50};

bool NamesKELVA(const std::string& body) {
  return body.find("KELVA\xe2\x84\xa2 Controls") != std::string::npos ||
         body.find("KELVA&trade; Controls") != std::string::npos;
}

}  // namespace

bool HasKELVAPageAt(const std::vector<std::string>& urls, const PageCheckLimits& limits) {
  static std::once_flag init;
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  const auto deadline = std::chrono::steady_clock::now() + limits.Overall;
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return false;
  bool found = false;
  for (const auto& url : urls) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left < kShortestRequest) break;
    if (left > limits.PerRequest) left = limits.PerRequest;
    Body body;
    body.cap = limits.BodyCap;
    curl_easy_reset(curl);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
    // Controllers on old firmware speak TLS 1.0 with small keys.
    curl_easy_setopt(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1));
    curl_easy_setopt(curl, CURLOPT_SSL_CIPHER_LIST, "DEFAULT:@SECLEVEL=0");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "KELVA-Updater");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    const bool complete = rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && body.data.size() == body.cap);
    if (complete && status == 200 && NamesKELVA(body.data)) {
      found = true;
      break;
    }
  }
  curl_easy_cleanup(curl);
  return found;
}

std::vector<std::string> PageURLs(const std::string& host) {
  in_addr dotted{};
  if (inet_pton(AF_INET, host.c_str(), &dotted) != 1 && remote::AllNumericName(host)) return {};
  return {"https://" + host + "/KELVA/MainMenu.php", "http://" + host + "/KELVA/MainMenu.php"};
}

bool HasKELVAPage(const std::string& host) {
  std::vector<std::string> urls = PageURLs(host);
  return !urls.empty() && HasKELVAPageAt(urls);
}

}  // namespace kelva::discover
