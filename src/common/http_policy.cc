/*
 * URL and proxy rules for the HTTP clients, built on libcurl's URL API: a scoped Url handle parses
 * with any scheme accepted, so UrlScheme can name a missing or unsupported scheme itself, and
 * OriginOf, ResolveLocation, ParseUrl and CheckRedirect build on it to compare origins, resolve
 * redirect targets and refuse https-to-http hops. ProxyEnvironment reads the proxy variables once
 * at construction and answers per host against the no-proxy list; ParseRetryAfter turns either
 * form of Retry-After into seconds.
 */
#include "common/http_policy.h"

#include <curl/curl.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>

namespace velkor {
namespace {

// A parsed URL handle, freed on scope exit.
struct Url {
  Url() : h(curl_url()) {}
  ~Url() { curl_url_cleanup(h); }
  Url(const Url&) = delete;
  Url& operator=(const Url&) = delete;

  // Fails when the handle could not be allocated; CURLU_NON_SUPPORT_SCHEME lets unknown schemes
  // parse, leaving their rejection to callers.
  bool Set(const std::string& url) {
    return h != nullptr &&
           curl_url_set(h, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
  }
  // The part, or nullopt when it is absent.
  std::optional<std::string> Get(CURLUPart what, unsigned flags = 0) {
    char* part = nullptr;
    std::optional<std::string> out;
    if (curl_url_get(h, what, &part, flags) == CURLUE_OK && part) out = part;
    curl_free(part);
    return out;
  }

  CURLU* h;
};

const char* Env(const char* name) {
  const char* value = std::getenv(name);
  // An empty variable counts as unset.
  return value != nullptr && *value != '\0' ? value : nullptr;
}

}  // namespace

bool HasLineBreak(std::string_view header) {
  // The explicit length keeps the NUL in the set; the literal alone would end before it.
  return header.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

bool IsCredentialHeader(std::string_view header) {
  // The name ends at ':' or at ';', so curl's "Name;" empty-header form matches too.
  size_t end = header.find_first_of(":;");
  std::string name = AsciiLowered(TrimSpace(header.substr(0, end)));
  for (std::string_view c : kCredentialHeaders) {
    if (name == c) return true;
  }
  return false;
}

bool IsFollowedRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string OriginOf(const std::string& url) {
  Url u;
  if (!u.Set(url)) return {};
  std::optional<std::string> scheme = u.Get(CURLUPART_SCHEME);
  std::optional<std::string> host = u.Get(CURLUPART_HOST);
  std::optional<std::string> port = u.Get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return {};
  return AsciiLowered(*scheme) + "://" + AsciiLowered(*host) + ":" + *port;
}

std::string ResolveLocation(const std::string& base, const std::string& location) {
  Url u;
  if (!u.Set(base) ||
      curl_url_set(u.h, CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return {};
  }
  return u.Get(CURLUPART_URL).value_or("");
}

Result<UrlParts> ParseUrl(const std::string& url) {
  Result<std::string> scheme = UrlScheme(url);
  if (!scheme.ok()) return scheme.error();
  Url u;
  if (!u.Set(url)) return Error("parse \"" + RedactUrl(url) + "\": malformed URL");
  UrlParts parts;
  parts.scheme = std::move(*scheme);
  std::optional<std::string> host = u.Get(CURLUPART_HOST);
  std::optional<std::string> port = u.Get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!host || host->empty() || !port) {
    return Error("parse \"" + RedactUrl(url) + "\": no host");
  }
  parts.host_header = *host;
  if (u.Get(CURLUPART_PORT)) parts.host_header += ":" + *port;
  // IPv6 literals lose their brackets in host but keep them in host_header.
  if (host->size() > 2 && host->front() == '[' && host->back() == ']') {
    parts.host = host->substr(1, host->size() - 2);
  } else {
    parts.host = std::move(*host);
  }
  parts.port = std::move(*port);
  parts.target = u.Get(CURLUPART_PATH).value_or("/");
  // A missing or empty path becomes "/", and any query follows it.
  if (parts.target.empty()) parts.target = "/";
  if (std::optional<std::string> query = u.Get(CURLUPART_QUERY)) parts.target += "?" + *query;
  parts.has_user_info = u.Get(CURLUPART_USER).has_value() ||
                        u.Get(CURLUPART_PASSWORD).has_value() ||
                        u.Get(CURLUPART_OPTIONS).has_value();
  return parts;
}

Result<std::string> CheckRedirect(std::string_view from_scheme, const std::string& next) {
  Result<std::string> scheme = UrlScheme(next);
  if (!scheme.ok()) return Error("failed to follow redirect: " + scheme.error().message);
  if (*scheme != "http" && *scheme != "https") {
    return Error("redirect to unsupported protocol scheme \"" + *scheme + "\"");
  }
  // UrlScheme lowercases, so these comparisons are case-insensitive.
  if (from_scheme == "https" && *scheme == "http") {
    return Error("redirect from https to http refused (\"" + RedactUrl(next) + "\")");
  }
  return scheme;
}

Result<std::string> UrlScheme(const std::string& url) {
  CURLU* h = curl_url();
  if (!h) return Error("out of memory");
  CURLUcode rc = curl_url_set(h, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  std::string scheme;
  if (rc == CURLUE_OK) {
    char* part = nullptr;
    if (curl_url_get(h, CURLUPART_SCHEME, &part, 0) == CURLUE_OK && part) {
      scheme = AsciiLowered(part);
    }
    curl_free(part);
  }
  curl_url_cleanup(h);
  // libcurl would guess "http" for a URL without a scheme, or resolve it
  // against whatever URL the handle held before: neither is what was configured.
  if ((rc == CURLUE_OK && scheme.empty()) || rc == CURLUE_BAD_SCHEME || rc == CURLUE_BAD_SLASHES) {
    return Error("parse \"" + RedactUrl(url) + "\": missing protocol scheme");
  }
  if (rc == CURLUE_OK) return scheme;
  return Error("parse \"" + RedactUrl(url) + "\": " + curl_url_strerror(rc));
}

ProxyEnvironment::ProxyEnvironment() {
  // ALL_PROXY in either case counts for both schemes.
  const bool all = Env("ALL_PROXY") || Env("all_proxy");
  // libcurl reads only the lowercase http_proxy (the uppercase one can be
  // set by a CGI request's "Proxy:" header); counting both errs on libcurl's side.
  http_ = all || Env("http_proxy") || Env("HTTP_PROXY");
  https_ = all || Env("https_proxy") || Env("HTTPS_PROXY");
  // NO_PROXY wins over no_proxy when both are set.
  if (const char* no = Env("NO_PROXY")) {
    no_proxy_ = no;
  } else if (const char* lower = Env("no_proxy")) {
    no_proxy_ = lower;
  }
}

bool ProxyEnvironment::MayApply(std::string_view scheme, std::string_view host) const {
  if (!(scheme == "https" ? https_ : http_)) return false;
  const std::string name = AsciiLowered(host);
  std::string_view rest = no_proxy_;
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string entry = AsciiLowered(TrimSpace(rest.substr(0, comma)));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    // "*" exempts every host.
    if (entry == "*") return false;
    // A leading dot is dropped, and empty entries such as those from ",," are skipped.
    if (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
    if (entry.empty()) continue;
    if (name == entry) return false;
    // Matches the entry's subdomains on a label boundary: "example.com" exempts "a.example.com"
    // but not "badexample.com".
    if (name.size() > entry.size() && name.ends_with(entry) &&
        name[name.size() - entry.size() - 1] == '.') {
      return false;
    }
  }
  return true;
}

int64_t ParseRetryAfter(std::string_view value) {
  value = TrimSpace(value);
  if (value.empty()) return 0;
  int64_t seconds = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
  // The delay-seconds form; zero or negative gives 0.
  if (ec == std::errc() && end == value.data() + value.size()) return seconds > 0 ? seconds : 0;
  // A digit string out of int64_t range gives INT64_MAX.
  if (ec == std::errc::result_out_of_range) return INT64_MAX;
  // Otherwise an HTTP date: unparsable or already past gives 0, a future one the seconds until it.
  const time_t when = curl_getdate(std::string(value).c_str(), nullptr);
  if (when == -1) return 0;
  const time_t now = std::time(nullptr);
  return when > now ? static_cast<int64_t>(when - now) : 0;
}

}  // namespace velkor
