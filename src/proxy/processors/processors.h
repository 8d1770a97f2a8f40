#pragma once
// The processor chain a route runs on each record: field mutator, PII
// scrubber, sampling and filter/drop, in the route's order.
#include <span>
#include <string_view>

#include "common/clock.h"
#include "common/value.h"
#include "proxy/state/routing_table.h"

namespace velkor::proxy::processors {

// Runs `processors` in order on `record`, changing it in place, and returns
// true when a "sampling" or "filter_drop" step dropped it; the steps after a
// drop do not run and earlier changes stay. Unknown types are skipped and an
// absent config acts as an empty one.
//
// `record` is normally an object. An absent record (JSON null) has no fields:
// the mutator and scrubber leave it null ("add" has nothing to add to), path
// filters and "neq"/"not_contains" can still drop it, and sampling applies.
// `processors` is the route's list (an absent list is an empty span).
// `request_path` is the URL path filters of type "path" test. `clock` seeds
// sampling with its wall time in nanoseconds.
bool ApplyProcessors(json::Value& record, std::span<const PayloadProcessor> processors,
                     std::string_view request_path, const Clock& clock = SystemClock::Instance());

}  // namespace velkor::proxy::processors
