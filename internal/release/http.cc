/*
 * Performs one HTTP GET through a new libcurl handle and passes the body of a 200 answer to the
 * caller's sink piece by piece. Get sets up the handle, and three callbacks share one Transfer
 * record: OnHeader keeps the latest status line, OnBody refuses non-200 bodies or stops when the
 * sink asks, and OnProgress aborts when a stop is requested. Afterwards Get turns libcurl's result
 * into a cancelled, timed-out or transport error, and counts a write stopped on purpose as
 * success. AddExtraCA adds the certificates of an extra PEM file to the TLS store when one is
 * given.
 */
#include "internal/release/http.h"

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <mutex>

#include "internal/base/format.h"

namespace kelva::release {
namespace {

const char* kUserAgent = "KELVA Updater";

// Reason phrases used when the status line carries none. Codes not listed give an empty string,
// and the text is then just the number.
std::string_view ReasonOf(long code) {
  switch (code) {
    case 200: return "OK";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 410: return "Gone";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
  }
  return "";
}

struct Transfer {
  const GetRequest* request = nullptr;
  CURL* curl = nullptr;
  long status = 0;
  std::string statusLine;  // of the latest response
  bool refused = false;    // body of an answer other than 200: not read
  bool enough = false;     // the body sink asked to stop
};

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // "HTTP/1.1 404 Not Found": the text after the protocol, without CR LF.
    size_t space = line.find(' ');
    // e.g. "HTTP/1.1 404 Not Found\r\n" gives "404 Not Found". Each response, redirects included,
    // overwrites this field, so the last one is kept.
    t->statusLine = space == std::string_view::npos ? "" : std::string(base::TrimSpace(line.substr(space + 1)));
  }
  // Returning the full size tells libcurl that the header was consumed; any other value would
  // abort the transfer.
  return size * n;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  // The body of a redirect that is followed never arrives here, so the code
  // is that of the answer whose body this is.
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &t->status);
  // Returning a short count makes libcurl end with CURLE_WRITE_ERROR. Get accepts that error only
  // when refused or enough is set.
  if (t->status != 200) {
    t->refused = true;
    return 0;
  }
  if (t->request->Body && !t->request->Body(std::string_view(data, size * n))) {
    t->enough = true;
    return 0;
  }
  return size * n;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  // A nonzero return aborts the transfer with CURLE_ABORTED_BY_CALLBACK, which Get reports as
  // "cancelled".
  return t->request->Stop.stop_requested() ? 1 : 0;
}

// Adds the certificates of the extra authority file to the store libcurl
// set up from the system's.
CURLcode AddExtraCA(CURL*, void* sslctx, void* user) {
  const auto* file = static_cast<const std::string*>(user);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(file->c_str(), "r"), BIO_free);
  if (!bio) return CURLE_SSL_CACERT_BADFILE;
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslctx));
  int added = 0;
  // Reads every PEM certificate in the file. The store takes its own reference, so each
  // certificate is freed here after it is added.
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store, cert) == 1) ++added;
    X509_free(cert);
  }
  // A file without a single usable certificate fails the TLS setup rather than being silently
  // ignored.
  return added > 0 ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

}  // namespace

bool IsWebAddress(std::string_view url) {
  std::string lower = base::ToLower(url.substr(0, 8));
  return lower.starts_with("http://") || lower.starts_with("https://");
}

base::Expected<GetAnswer> Get(const GetRequest& request) {
  static std::once_flag init;
  // call_once makes libcurl's global setup run a single time, even when several threads call Get.
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (!IsWebAddress(request.URL)) return base::Error("not a web address: " + base::Quote(request.URL));
  // The time left until the deadline becomes libcurl's limit for the whole transfer, redirects
  // included.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(request.Deadline -
                                                                    std::chrono::steady_clock::now());
  if (left.count() <= 0) return base::Error("timed out before the request was sent");
  if (request.Stop.stop_requested()) return base::Error("cancelled");

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return base::Error("could not set up an HTTP client");
  Transfer t;
  t.request = &request;
  t.curl = curl.get();
  char errbuf[CURL_ERROR_SIZE] = {0};
  const bool secure = base::ToLower(request.URL.substr(0, 8)) == "https://";
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, request.URL.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  // Stops libcurl from using signals for its timeouts, which matters when it runs outside the main
  // thread.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // From an https address, redirects may only lead to https; from a plain http address, they may
  // lead to either.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // One connection for one exchange: nothing idle is left behind.
  curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  // Larger pieces than the default 16 KiB: fewer writes and digest calls.
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 256L * 1024);
  if (!request.ExtraCA.empty()) {
    curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, AddExtraCA);
    // Points into request, which outlives curl_easy_perform below.
    curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &request.ExtraCA);
  }
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  // libcurl calls the transfer-info callback only when NOPROGRESS is off, so the stop check
  // depends on this setting.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);

  CURLcode rc = curl_easy_perform(c);
  // Reads the final response code even after an error, because OnBody never ran for an answer
  // without a body.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &t.status);
  // A write error that comes from a refused body or a full sink is expected, and it falls through
  // to build an answer.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && (t.refused || t.enough))) {
    // A stop is checked again here, so a stop that showed up as some other libcurl error is still
    // reported as "cancelled".
    if (rc == CURLE_ABORTED_BY_CALLBACK || request.Stop.stop_requested()) return base::Error("cancelled");
    if (rc == CURLE_OPERATION_TIMEDOUT) return base::Error("timed out: " + std::string(errbuf));
    return base::Error(errbuf[0] != 0 ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
  }
  GetAnswer answer;
  answer.Status = t.status;
  answer.StatusText = t.statusLine;
  // The text is rebuilt when the status line is missing, does not start with the code, or is only
  // the code; e.g. "204" becomes "204 No Content".
  if (answer.StatusText.empty() || !answer.StatusText.starts_with(std::to_string(t.status)) ||
      answer.StatusText == std::to_string(t.status)) {
    answer.StatusText = std::to_string(t.status);
    if (std::string_view reason = ReasonOf(t.status); !reason.empty()) answer.StatusText += " " + std::string(reason);
  }
  return answer;
}

}  // namespace kelva::release
