#pragma once
// A small libcurl wrapper. One HttpClient owns one easy handle, so it keeps its
// connections alive between requests; it is not thread-safe (one per thread, or
// guard it). Proxies come from the environment (libcurl's default).
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/http_policy.h"
#include "common/result.h"

struct curl_slist;

namespace velkor {

// Answers are read into memory up to this size (a routing table, a token, a
// bulk report); a peer cannot make the agent buffer more.
inline constexpr size_t kMaxAnswerBodyBytes = size_t{64} << 20;

// What happens to the body of the final answer.
enum class AnswerBody {
  kRead,     // collected into HttpResponse::body
  kDiscard,  // read to its end and dropped (the connection stays reusable)
  kUnread,   // not read at all: the exchange ends when the headers are in
};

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
  // Redirects are followed by us, not by libcurl: at most kMaxRedirects hops,
  // never from https to http, and credentials (`credentials`, `aws_sigv4`
  // and the headers of kCredentialHeaders) only to the origin (scheme, host,
  // port) of `url`. The method and body stay the same on every hop
  // (IsFollowedRedirect).
  bool follow_redirects = true;
  AnswerBody answer_body = AnswerBody::kRead;
  // kRead only: an answer body longer than this aborts the exchange, which
  // fails like a body cut short.
  size_t max_body_bytes = kMaxAnswerBodyBytes;
  // kRead only: called once the final answer's headers are in (with an empty
  // body) and after each piece of its first MiB (a longer answer of unknown
  // length is kept in pieces until it ends); returning true ends the exchange
  // there, successfully, with the body read so far.
  std::function<bool(long status, std::string_view body)> answer_complete;
  // User name and password, sent as Basic authentication, or as the key pair
  // of `aws_sigv4` (either may be empty; the name may hold ':').
  std::optional<std::pair<std::string, std::string>> credentials;
  // CURLOPT_AWS_SIGV4 provider string; needs credentials as the key pair.
  // Every entry of `headers` is signed, so none may be a removal ("Name:").
  std::string aws_sigv4;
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
  // answer, a body over max_body_bytes, a refused redirect) are errors; any
  // HTTP status is a response. Only http and https URLs are requested, and a
  // URL without a scheme is refused rather than guessed. Error texts name the
  // URL without any user-info part, so credentials never reach a log. An
  // error that ends an exchange after a status line arrived (a body cut short
  // by the time limit) carries that status in Error::http_status.
  Result<HttpResponse> Do(const HttpRequest& request);

 private:
  void* curl_;
};

// Initialises libcurl once per process; anything that makes its own handles
// calls it first (HttpClient does).
void CurlGlobalInit();

// Sets what every client of ours uses on a libcurl easy handle (`CURL*`): no
// signals, no Nagle delay, only http and https (also across redirects), POST
// kept across redirects, redirects followed by libcurl when asked: at most
// kMaxRedirects, and never from https to http. `url_scheme` is the scheme of
// the URL the handle will request. libcurl keeps an "Authorization" header
// to the first origin, but sends other headers to every hop: a handle that
// carries other credentials follows redirects itself (as HttpClient does).
void SetClientDefaults(void* curl_easy, bool follow_redirects, std::string_view url_scheme);

// A new libcurl easy handle (`CURL*`); the process ends when none can be made.
void* NewCurlEasy();

// Appends to a libcurl header list (nullptr starts one) the removal of the
// "Expect: 100-continue" libcurl adds to large bodies: our peers answer at
// once, and waiting for a "100 Continue" only costs a round trip.
curl_slist* AppendNoExpect(curl_slist* headers);

// A CURLOPT_WRITEFUNCTION that reads an answer's body to its end and drops
// it, so that the connection can be used again.
size_t DiscardCurlBody(char* data, size_t size, size_t n, void* user);

// Percent-encodes everything but RFC 3986 unreserved characters (and '/' when
// keep_slash is set).
std::string PercentEncode(std::string_view s, bool keep_slash);

}  // namespace velkor
