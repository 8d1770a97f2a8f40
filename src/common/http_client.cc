#include "common/http_client.h"

#include <curl/curl.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace velkor {
namespace {

struct GlobalInit {
  GlobalInit() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

size_t CollectBody(char* data, size_t size, size_t n, void* user) {
  auto* out = static_cast<std::string*>(user);
  if (out) out->append(data, size * n);
  return size * n;
}

size_t DiscardBody(char*, size_t size, size_t n, void*) { return size * n; }

int CheckCancel(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::atomic<bool>*>(user)->load(std::memory_order_relaxed) ? 1 : 0;
}

}  // namespace

void CurlGlobalInit() { static GlobalInit init; }

HttpClient::HttpClient() {
  CurlGlobalInit();
  curl_ = curl_easy_init();
  if (!curl_) {
    std::fputs("curl_easy_init failed\n", stderr);
    std::abort();
  }
}

HttpClient::~HttpClient() { curl_easy_cleanup(static_cast<CURL*>(curl_)); }

void SetClientDefaults(void* curl_easy, bool follow_redirects) {
  CURL* c = static_cast<CURL*>(curl_easy);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TCP_NODELAY, 1L);
  // Endpoints come from outside: never let one select file://, ftp:// or the like.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, follow_redirects ? 1L : 0L);
  // Keep POST a POST across 301/302/303, as a browser would not but clients do.
  curl_easy_setopt(c, CURLOPT_POSTREDIR, static_cast<long>(CURL_REDIR_POST_ALL));
}

bool HasLineBreak(std::string_view header) {
  return header.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

Result<HttpResponse> HttpClient::Do(const HttpRequest& request) {
  CURL* c = static_cast<CURL*>(curl_);
  curl_easy_reset(c);
  HttpResponse response;
  last_status_ = 0;
  char error_buffer[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
  SetClientDefaults(c, request.follow_redirects);
  long timeout_ms = static_cast<long>(request.timeout.count());
  if (request.deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*request.deadline -
                                                             std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return Error(request.method + " \"" + RedactUrl(request.url) +
                   "\": context deadline exceeded");
    }
    if (timeout_ms <= 0 || left.count() < timeout_ms) timeout_ms = static_cast<long>(left.count());
  }
  if (timeout_ms > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms);
  if (request.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
  } else if (request.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.method != "GET") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
  }
  bool has_credentials = false;
  if (request.credentials) {
    curl_easy_setopt(c, CURLOPT_USERNAME, request.credentials->first.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, request.credentials->second.c_str());
    has_credentials = true;
  } else if (!request.basic_auth.empty()) {
    curl_easy_setopt(c, CURLOPT_USERPWD, request.basic_auth.c_str());
    has_credentials = true;
  }
  if (has_credentials && request.aws_sigv4.empty()) {
    curl_easy_setopt(c, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
  }
  if (!request.aws_sigv4.empty()) {
    curl_easy_setopt(c, CURLOPT_AWS_SIGV4, request.aws_sigv4.c_str());
  }

  if (request.cancel) {
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &CheckCancel);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA,
                     const_cast<void*>(static_cast<const void*>(request.cancel)));
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  }

  for (const auto& h : request.headers) {
    // curl sends headers verbatim: a line break would smuggle in another one.
    if (HasLineBreak(h)) {
      return Error(request.method + " \"" + RedactUrl(request.url) +
                   "\": invalid header field value");
    }
  }
  curl_slist* headers = nullptr;
  // curl adds "Expect: 100-continue" for large bodies; peers answer at once.
  // A SigV4 request signs every listed header, so it cannot carry the removal.
  if (request.aws_sigv4.empty()) headers = curl_slist_append(headers, "Expect:");
  for (const auto& h : request.headers) headers = curl_slist_append(headers, h.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);

  if (request.read_body) {
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &CollectBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &response.body);
  } else {
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &DiscardBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, nullptr);
  }

  CURLcode rc = curl_easy_perform(c);
  curl_slist_free_all(headers);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &last_status_);
  if (rc != CURLE_OK) {
    std::string text = error_buffer[0] ? error_buffer : curl_easy_strerror(rc);
    return Error(request.method + " \"" + RedactUrl(request.url) + "\": " + text);
  }
  response.status = last_status_;
  return response;
}

Result<std::string> URLScheme(const std::string& url) {
  CURLU* h = curl_url();
  if (!h) return Error("out of memory");
  CURLUcode rc = curl_url_set(h, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  std::string scheme;
  if (rc == CURLUE_OK) {
    char* part = nullptr;
    if (curl_url_get(h, CURLUPART_SCHEME, &part, 0) == CURLUE_OK && part) {
      for (const char* p = part; *p; ++p) scheme.push_back(static_cast<char>(std::tolower(*p)));
    }
    curl_free(part);
  }
  curl_url_cleanup(h);
  if (rc == CURLUE_OK || rc == CURLUE_BAD_SCHEME || rc == CURLUE_BAD_SLASHES) return scheme;
  return Error("parse \"" + RedactUrl(url) + "\": " + curl_url_strerror(rc));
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
