#pragma once
// The "filter_drop" processor: drops records that match any of its filters.
#include <string_view>

#include "common/value.h"

namespace velkor::proxy::processors {

// True (drop) at the first filter of config["filters"] that matches, tested
// in order. A filter of "type" "path" tests `request_path`; any other kind
// tests the record field named by its dot path "field". Malformed filters
// and unknown operators never match.
bool applyFilterDrop(const json::Object& record, const json::Object& config,
                     std::string_view request_path);

}  // namespace velkor::proxy::processors
