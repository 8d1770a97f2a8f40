#pragma once
// Reading a route's sink configuration: which of its two sinks serves an entry,
// and the typed reads of the free-form configuration map.
#include <optional>
#include <string>
#include <string_view>

#include "common/value.h"
#include "proxy/state/routing_table.h"

namespace velkor::proxy {

// The configuration for entries of dest_type: the primary sink's when its type
// matches, else the secondary's when that matches (exact comparisons; the
// primary wins when both do). nullptr when neither matches or the chosen
// configuration is absent (an empty object is present).
const json::Object* ChooseSinkConfig(const Route& route, std::string_view dest_type);

// The value of key when it is a JSON string; empty for any other type or when
// missing.
std::string_view ConfigString(const json::Object& config, std::string_view key);

// An optional sign followed by decimal digits, nothing else, within int64.
std::optional<int64_t> ParseDecimalInteger(std::string_view text);

}  // namespace velkor::proxy
