/*
 * Extracts the path of a URL reference by peeling off fragment, scheme, query and authority in
 * turn, then percent-decoding what remains. Each rejected form yields an empty string.
 */
#include "sync/endpoint_path.h"

#include "common/text.h"

namespace velkor::sync {
namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A port must be digits only (it may be empty: "host:").
bool ValidAuthority(std::string_view authority) {
  size_t at = authority.rfind('@');
  // Userinfo ends at the last '@'; a bracketed host is skipped to its ']' so IPv6 colons are not
  // read as a port, as in "[::1]:8080".
  std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    host.remove_prefix(close + 1);
    if (host.empty()) return true;
    if (host.front() != ':') return false;
  }
  size_t colon = host.rfind(':');
  if (colon == std::string_view::npos) return true;
  for (char c : host.substr(colon + 1)) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

}  // namespace

std::string EndpointPath(std::string_view url) {
  for (char c : url) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return "";
  }
  std::string_view rest = url.substr(0, url.find('#'));

  bool has_scheme = false;
  if (!rest.empty() && rest.front() == ':') return "";  // missing scheme
  if (!rest.empty() && IsAlpha(rest.front())) {
    for (size_t i = 1; i < rest.size(); ++i) {
      char c = rest[i];
      if (c == ':') {
        has_scheme = true;
        rest.remove_prefix(i + 1);
        break;
      }
      // A byte that cannot belong to a scheme ends the scan with no scheme, so in "a/b:c" the ':'
      // is not a scheme end.
      if (!IsAlpha(c) && !IsDigit(c) && c != '+' && c != '-' && c != '.') break;
    }
  }
  rest = rest.substr(0, rest.find('?'));
  if (has_scheme && (rest.empty() || rest.front() != '/')) return "";  // opaque
  if (!has_scheme) {
    std::string_view first_segment = rest.substr(0, rest.find('/'));
    // With no scheme, a ':' in the first segment is refused: "1a:b" gives empty.
    if (first_segment.find(':') != std::string_view::npos) return "";
  }
  if (rest.substr(0, 2) == "//" && (has_scheme || rest.substr(0, 3) != "///")) {
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    if (!ValidAuthority(authority)) return "";
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  std::string path;
  return PercentDecode(rest, &path) ? path : "";
}

}  // namespace velkor::sync
