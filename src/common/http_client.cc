#include "common/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

namespace velkor {
namespace {

struct GlobalInit {
  GlobalInit() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

}  // namespace

void CurlGlobalInit() { static GlobalInit init; }

void* NewCurlEasy() {
  CurlGlobalInit();
  CURL* easy = curl_easy_init();
  if (easy == nullptr) {
    std::fputs("curl_easy_init failed\n", stderr);
    std::abort();
  }
  return easy;
}

size_t DiscardCurlBody(char*, size_t size, size_t n, void*) { return size * n; }

curl_slist* AppendNoExpect(curl_slist* headers) { return curl_slist_append(headers, "Expect:"); }

HttpClient::HttpClient() : curl_(NewCurlEasy()) {}

HttpClient::~HttpClient() { curl_easy_cleanup(static_cast<CURL*>(curl_)); }

void SetClientDefaults(void* curl_easy, bool follow_redirects, std::string_view url_scheme) {
  CURL* c = static_cast<CURL*>(curl_easy);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TCP_NODELAY, 1L);
  // Endpoints come from outside: never let one select file://, ftp:// or the like.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect never takes an https exchange to plain http.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, url_scheme == "https" ? "https" : "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, follow_redirects ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, static_cast<long>(kMaxRedirects));
  // Keep POST a POST across 301/302/303, as a browser would not but clients do.
  curl_easy_setopt(c, CURLOPT_POSTREDIR, static_cast<long>(CURL_REDIR_POST_ALL));
}

namespace {

// One hop of an exchange, seen through libcurl's callbacks.
struct Hop {
  const HttpRequest* request = nullptr;
  std::string* body = nullptr;
  long status = 0;
  std::string location;
  std::optional<uint64_t> content_length;
  bool headers_done = false;
  bool ended_early = false;  // we ended the transfer on purpose: not a failure
  bool too_large = false;
  size_t total = 0;                 // answer bytes read
  std::vector<std::string> blocks;  // the body's continuation, kBlockBytes each

  static constexpr size_t kBlockBytes = size_t{1} << 20;

  bool Redirects() const {
    return request->follow_redirects && IsFollowedRedirect(status) && !location.empty();
  }

  // Whether the transfer can end now that the final answer's headers are in.
  bool EndsAtHeaders() {
    if (Redirects()) return true;  // a redirect's own body is of no use
    switch (request->answer_body) {
      case AnswerBody::kUnread:
        return true;
      case AnswerBody::kDiscard:
        return false;
      case AnswerBody::kRead:
        if (content_length && *content_length > request->max_body_bytes) {
          too_large = true;
          return false;  // aborted as a failure, not ended
        }
        return request->answer_complete && request->answer_complete(status, {});
    }
    return false;
  }

  static size_t OnHeader(char* data, size_t size, size_t n, void* user) {
    auto* hop = static_cast<Hop*>(user);
    std::string_view line(data, size * n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      // A new answer (an interim 1xx came first, or this is the first).
      size_t sp = line.find(' ');
      hop->status =
          sp == std::string_view::npos ? 0 : std::atol(std::string(line.substr(sp + 1, 3)).c_str());
      hop->location.clear();
      hop->content_length.reset();
      return size * n;
    }
    if (line.empty()) {
      if (hop->status < 200) return size * n;  // the end of an interim answer
      hop->headers_done = true;
      if (hop->EndsAtHeaders()) {
        hop->ended_early = true;
        return 0;
      }
      return hop->too_large ? 0 : size * n;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return size * n;
    std::string name = AsciiLowered(TrimSpace(line.substr(0, colon)));
    std::string_view value = TrimSpace(line.substr(colon + 1));
    if (name == "location") {
      hop->location.assign(value);
    } else if (name == "content-length") {
      uint64_t length = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
      if (ec == std::errc() && end == value.data() + value.size()) hop->content_length = length;
    }
    return size * n;
  }

  static size_t OnBody(char* data, size_t size, size_t n, void* user) {
    auto* hop = static_cast<Hop*>(user);
    const size_t bytes = size * n;
    if (hop->request->answer_body != AnswerBody::kRead) return bytes;
    const size_t cap = hop->request->max_body_bytes;
    if (bytes > cap - hop->total) {
      hop->too_large = true;
      return 0;
    }
    hop->total += bytes;
    std::string& body = *hop->body;
    if (hop->content_length && hop->blocks.empty()) {
      // The length is known (and within the cap): one buffer of that size.
      if (body.capacity() < *hop->content_length) body.reserve(*hop->content_length);
      body.append(data, bytes);
    } else if (hop->blocks.empty() && body.size() + bytes <= kBlockBytes) {
      body.append(data, bytes);
    } else {
      // A long answer of unknown length goes into blocks, joined at the end:
      // growing one buffer would copy it and hold both copies at once.
      std::string_view rest(data, bytes);
      while (!rest.empty()) {
        if (hop->blocks.empty() || hop->blocks.back().size() == kBlockBytes) {
          hop->blocks.emplace_back().reserve(kBlockBytes);
        }
        std::string& block = hop->blocks.back();
        size_t take = std::min(rest.size(), kBlockBytes - block.size());
        block.append(rest.substr(0, take));
        rest.remove_prefix(take);
      }
      return bytes;
    }
    if (hop->request->answer_complete && hop->request->answer_complete(hop->status, body)) {
      hop->ended_early = true;
      return 0;
    }
    return bytes;
  }

  // Appends the blocks to the body, releasing each once copied, so the
  // answer is held about once while it is joined.
  void JoinBlocks() {
    if (blocks.empty()) return;
    body->reserve(total);
    for (std::string& block : blocks) {
      body->append(block);
      std::string().swap(block);
    }
    blocks.clear();
  }
};

}  // namespace

Result<HttpResponse> HttpClient::Do(const HttpRequest& request) {
  CURL* c = static_cast<CURL*>(curl_);
  HttpResponse response;
  long answered = 0;  // the last hop's status line, carried by a later failure
  auto fail = [&](const std::string& url, const std::string& why) {
    return Error(request.method + " \"" + RedactUrl(url) + "\": " + why, answered);
  };

  for (const auto& h : request.headers) {
    // curl sends headers verbatim: a line break would smuggle in another one.
    if (HasLineBreak(h)) return fail(request.url, "invalid header field value");
  }
  Result<std::string> scheme = UrlScheme(request.url);
  if (!scheme.ok()) return fail(request.url, scheme.error().message);

  // One limit for the whole exchange, redirects included.
  std::optional<std::chrono::steady_clock::time_point> due = request.deadline;
  if (request.timeout.count() > 0) {
    auto by_timeout = std::chrono::steady_clock::now() + request.timeout;
    if (!due || by_timeout < *due) due = by_timeout;
  }

  const std::string origin = OriginOf(request.url);
  std::string url = request.url;
  for (int redirects = 0;; ++redirects) {
    curl_easy_reset(c);
    char error_buffer[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
    SetClientDefaults(c, /*follow_redirects=*/false, *scheme);
    if (due) {
      auto left =
          std::chrono::ceil<std::chrono::milliseconds>(*due - std::chrono::steady_clock::now());
      if (left.count() <= 0) return fail(url, "context deadline exceeded");
      curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    }
    if (request.method == "POST") {
      curl_easy_setopt(c, CURLOPT_POST, 1L);
    } else if (request.method == "GET") {
      curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else {
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (request.method != "GET") {
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    }
    // Credentials go only where the caller meant them to go.
    const bool same_origin = !origin.empty() && OriginOf(url) == origin;
    if (same_origin) {
      bool has_credentials = false;
      if (request.credentials) {
        curl_easy_setopt(c, CURLOPT_USERNAME, request.credentials->first.c_str());
        curl_easy_setopt(c, CURLOPT_PASSWORD, request.credentials->second.c_str());
        has_credentials = true;
      }
      if (has_credentials && request.aws_sigv4.empty()) {
        curl_easy_setopt(c, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
      }
      if (!request.aws_sigv4.empty()) {
        curl_easy_setopt(c, CURLOPT_AWS_SIGV4, request.aws_sigv4.c_str());
      }
    }

    curl_slist* headers = nullptr;
    // A SigV4 request signs every listed header, so it cannot carry the removal.
    if (request.aws_sigv4.empty() || !same_origin) headers = AppendNoExpect(headers);
    for (const auto& h : request.headers) {
      if (!same_origin && IsCredentialHeader(h)) continue;
      headers = curl_slist_append(headers, h.c_str());
    }
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);

    response.body.clear();
    Hop hop;
    hop.request = &request;
    hop.body = &response.body;
    // A proxy's answer to CONNECT is not the answer: keep it from OnHeader.
    curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &Hop::OnHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &hop);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Hop::OnBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &hop);

    CURLcode rc = curl_easy_perform(c);
    curl_slist_free_all(headers);
    if (hop.headers_done) answered = hop.status;
    if (hop.too_large) {
      return fail(url,
                  "answer body larger than " + std::to_string(request.max_body_bytes) + " bytes");
    }
    if (rc != CURLE_OK && !(hop.ended_early && rc == CURLE_WRITE_ERROR)) {
      std::string text = error_buffer[0] ? error_buffer : curl_easy_strerror(rc);
      return fail(url, text);
    }
    if (!hop.Redirects()) {
      hop.JoinBlocks();
      response.status = answered;
      if (request.answer_body != AnswerBody::kRead) response.body.clear();
      return response;
    }

    if (redirects == kMaxRedirects) {
      return fail(url, "stopped after " + std::to_string(kMaxRedirects) + " redirects");
    }
    std::string next = ResolveLocation(url, hop.location);
    Result<std::string> next_scheme = CheckRedirect(*scheme, next);
    if (!next_scheme.ok()) return fail(url, next_scheme.error().message);
    url = std::move(next);
    scheme = std::move(next_scheme);
  }
}

std::string PercentEncode(std::string_view s, bool keep_slash) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char ch : s) {
    bool unreserved = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') ||
                      (ch >= '0' && ch <= '9') || ch == '-' || ch == '_' || ch == '.' ||
                      ch == '~' || (keep_slash && ch == '/');
    if (unreserved) {
      out.push_back(static_cast<char>(ch));
    } else {
      out.push_back('%');
      out.push_back(kHex[ch >> 4]);
      out.push_back(kHex[ch & 15]);
    }
  }
  return out;
}

}  // namespace velkor
