#pragma once
// The counters in the Prometheus text exposition format (version 0.0.4), for
// the operator's metrics endpoint. Traffic counters are shown as counts since
// start, unaffected by the heartbeat's resets.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/metrics/metrics.h"

namespace velkor::proxy {

// Readings the counters do not hold themselves.
struct ExpositionInput {
  std::string_view version;
  // The pipelines to show, from the routing table only, so the number of
  // series is bounded by the table (records kept for pipelines that left it,
  // or created by the log's start-up scan, are not shown).
  std::vector<std::string> pipeline_ids;
  uint64_t queue_depth = 0;  // entries waiting in the delivery queue
  uint64_t in_flight = 0;    // entries being sent by the HTTP workers
  uint64_t wal_disk_bytes = 0;
};

// The whole exposition. Safe to call from any thread while others count.
std::string RenderPrometheus(Metrics& metrics, const ExpositionInput& input);

// A label value as the exposition writes it between quotes: backslash, quote
// and line feed escaped; bytes that are not valid UTF-8 replaced by U+FFFD (the
// scraper refuses the whole page otherwise).
std::string EscapeLabelValue(std::string_view value);

}  // namespace velkor::proxy
