#pragma once
// A small libcurl wrapper. One HttpClient owns one easy handle, so it keeps its
// connections alive between requests; it is not thread-safe (one per thread, or
// guard it). Proxies come from the environment (libcurl's default).
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "common/text.h"  // RedactUrl, for callers naming URLs

namespace velkor {

struct HttpRequest {
  std::string method = "POST";
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string_view body;             // not copied; must outlive the call
  // Whole-exchange limit (connect, send, redirects, read the whole answer).
  // Zero means none.
  std::chrono::milliseconds timeout{0};
  // Absolute limit for the whole exchange (a caller's deadline); the tighter of
  // this and `timeout` applies. A deadline already past fails without sending.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  bool follow_redirects = true;
  bool read_body = true;   // false: the answer body is discarded as it arrives
  std::string basic_auth;  // "user:password"; empty for none
  // Alternative to basic_auth for names that may hold ':' (either may be empty).
  std::optional<std::pair<std::string, std::string>> credentials;
  // CURLOPT_AWS_SIGV4 provider string; needs basic_auth or credentials as the key
  // pair. Every entry of `headers` is signed, so none may be a removal ("Name:").
  std::string aws_sigv4;
  // When set, the exchange is abandoned (an error) soon after it turns true;
  // lets an owner stop a thread that is waiting on a slow peer.
  const std::atomic<bool>* cancel = nullptr;
};

struct HttpResponse {
  long status = 0;
  std::string body;
};

class HttpClient {
 public:
  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Performs the request. Transport failures (connect, time-out, malformed
  // answer) are errors; any HTTP status is a response. Only http and https
  // URLs are followed. Error texts name the URL without any user-info part, so
  // credentials never reach a log.
  Result<HttpResponse> Do(const HttpRequest& request);

  // The status line of the last Do's answer, also when Do failed afterwards
  // (a body cut short by the time limit); 0 when no answer arrived.
  long last_status() const { return last_status_; }

 private:
  void* curl_;
  long last_status_ = 0;
};

// One client shared by several threads: requests run one at a time.
class LockedHttpClient {
 public:
  Result<HttpResponse> Do(const HttpRequest& request) {
    std::lock_guard<std::mutex> lock(mu_);
    return client_.Do(request);
  }

 private:
  std::mutex mu_;
  HttpClient client_;
};

// Initialises libcurl once per process; anything that makes its own handles
// calls it first (HttpClient does).
void CurlGlobalInit();

// Sets what every client of ours uses on a libcurl easy handle (`CURL*`): no
// signals, no Nagle delay, only http and https (also across redirects), POST
// kept across redirects, redirects followed when asked.
void SetClientDefaults(void* curl_easy, bool follow_redirects);

// True when a header line holds CR, LF or NUL: curl sends headers verbatim, so
// such a value would smuggle in another header.
bool HasLineBreak(std::string_view header);

// The lowercased scheme of a request URL; "" when it has none or an unusable
// one ("host:8080/x"); an error when the URL does not parse otherwise.
Result<std::string> URLScheme(const std::string& url);

// Percent-encodes everything but RFC 3986 unreserved characters (and '/' when
// keep_slash is set).
std::string PercentEncode(std::string_view s, bool keep_slash);

}  // namespace velkor
