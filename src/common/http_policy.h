#pragma once
// The rules every outgoing HTTP request of the agent follows, whichever client
// sends it (HttpClient and the delivery loops' libcurl handles, or the
// delivery loops' own client on Asio): which schemes may be requested, how
// redirects are followed, which header values may be sent, and which
// requests must leave the direct path for a proxy. URLs reach logs and error
// texts only through RedactUrl (common/text.h).
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"
#include "common/text.h"  // RedactUrl, for callers naming URLs

namespace velkor {

inline constexpr int kMaxRedirects = 10;

// Names of headers that carry credentials; a redirect to another origin drops them.
inline constexpr std::string_view kCredentialHeaders[] = {"authorization", "proxy-authorization",
                                                          "cookie", "x-agent-token", "dd-api-key"};

// True when a header line holds CR, LF or NUL: headers are sent verbatim, so
// such a value would smuggle in another header.
bool HasLineBreak(std::string_view header);

// Whether a "Name: value" line (or a curl removal "Name:"/"Name;") names a
// credential header.
bool IsCredentialHeader(std::string_view header);

// The statuses whose Location is followed: the method and body stay the same
// on every hop, 301/302/303 included, since a delivery turned into a GET that
// is answered 2xx would count as delivered.
bool IsFollowedRedirect(long status);

// The lowercased scheme of a request URL, parsed on its own. A URL without a
// usable scheme ("host:8080/x", "localhost/x") cannot become a request:
// 'parse "URL": missing protocol scheme', as for any other URL that does not
// parse. Says nothing about whether the scheme is supported.
Result<std::string> UrlScheme(const std::string& url);

// Whether a redirect from a URL of scheme `from_scheme` may go on to the
// absolute URL `next`: its scheme (returned) is http or https, and https is
// never left for http.
Result<std::string> CheckRedirect(std::string_view from_scheme, const std::string& next);

// "scheme://host:port" of an absolute URL, the port always written out; empty
// when the URL does not parse. Credentials go only to their own origin.
std::string OriginOf(const std::string& url);

// The absolute URL a Location value names, relative to `base`; empty when it
// does not parse.
std::string ResolveLocation(const std::string& base, const std::string& location);

// An absolute URL taken apart for a client that writes requests itself.
struct UrlParts {
  std::string scheme;       // lowercased
  std::string host;         // for name resolution: an IPv6 literal without brackets
  std::string host_header;  // the Host header's value: the port only when not the default
  std::string port;         // always set
  std::string target;       // path and query ("/" at least)
  bool has_user_info = false;
};
Result<UrlParts> ParseUrl(const std::string& url);

// The proxy settings of the environment (http_proxy, HTTPS_PROXY, ALL_PROXY,
// NO_PROXY and their other-case forms), read once when made.
class ProxyEnvironment {
 public:
  ProxyEnvironment();
  // False only when a request to this host is certainly sent directly: no
  // proxy variable is set for the scheme, or NO_PROXY names the host. When
  // unsure, libcurl (which applies the variables itself) sends the request.
  bool MayApply(std::string_view scheme, std::string_view host) const;

 private:
  bool http_ = false;  // some proxy variable that curl may use for http
  bool https_ = false;
  std::string no_proxy_;
};

// The seconds a Retry-After value asks for: delta-seconds or an HTTP date
// (the time left until it, none when past); 0 for none or unreadable.
int64_t ParseRetryAfter(std::string_view value);

}  // namespace velkor
