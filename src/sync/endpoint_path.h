#pragma once
// The path an endpoint URL names: routing synchronisation takes a route's
// rewrite path from it. A pure function; any thread.
#include <string>
#include <string_view>

namespace velkor::sync {

// The path component of a URL reference, percent-decoded ("http://h/a%20b?q"
// gives "/a b"). Empty when the text does not parse as a URL reference (control
// bytes, a bad percent escape, a missing scheme before ':', a non-numeric
// port) or has no path (an authority alone, or an opaque "scheme:rest").
std::string EndpointPath(std::string_view url);

}  // namespace velkor::sync
