/*
 * Updates and reads the delivery, upload and heartbeat counters declared beside it. A histogram
 * keeps one atomic count per latency bound plus one above the last, and turns them into cumulative
 * counts only when read. The record calls map a type name to its index in a fixed table and drop
 * names the table lacks.
 */
#include "proxy/metrics/delivery_metrics.h"

#include <algorithm>

namespace velkor::proxy {

// lower_bound picks the first bound at or above the value, so a value equal to a bound counts
// under it. For example, 7000 µs is 0.007 s and lands in index 1 (0.01), and 31 s passes every
// bound and lands in index 12, the overflow slot.
void LatencyHistogram::Observe(uint64_t micros) {
  const double seconds = static_cast<double>(micros) / 1e6;
  size_t bucket = std::lower_bound(kLatencyBounds.begin(), kLatencyBounds.end(), seconds) -
                  kLatencyBounds.begin();
  buckets_[bucket].fetch_add(1, std::memory_order_relaxed);
  sum_micros_.fetch_add(micros, std::memory_order_relaxed);
}

LatencyHistogram::Reading LatencyHistogram::Read() const {
  Reading reading;
  uint64_t running = 0;
  for (size_t i = 0; i < kLatencyBounds.size(); ++i) {
    running += buckets_[i].load(std::memory_order_relaxed);
    reading.cumulative[i] = running;
  }
  // The overflow slot is not among the bounds, so it is added only to the total.
  reading.count = running + buckets_.back().load(std::memory_order_relaxed);
  reading.sum_seconds = static_cast<double>(sum_micros_.load(std::memory_order_relaxed)) / 1e6;
  return reading;
}

void DeliveryMetrics::RecordDelivery(std::string_view dest_type, long status, uint64_t micros) {
  std::optional<size_t> type = IndexOf(kHttpDestinationTypes, dest_type);
  if (!type) return;
  // For example, 204 gives 204/100-1 = 1, which is "2xx". A status of 0 or anything outside
  // 100..599 falls to "error".
  size_t status_class = status >= 100 && status <= 599 ? static_cast<size_t>(status / 100 - 1)
                                                       : kStatusClasses.size() - 1;
  results[*type][status_class].fetch_add(1, std::memory_order_relaxed);
  latency[*type].Observe(micros);
}

void DeliveryMetrics::RecordUpload(std::string_view sink_type, bool ok,
                                   std::optional<uint64_t> micros) {
  std::optional<size_t> type = IndexOf(kBatchSinkTypes, sink_type);
  if (!type) return;
  // Index 0 is "success" and 1 is "failure", in kUploadResults' order.
  uploads[*type][ok ? 0 : 1].fetch_add(1, std::memory_order_relaxed);
  if (micros) upload_latency[*type].Observe(*micros);
}

void HeartbeatMetrics::RecordSuccess(int64_t unix_nanos) {
  successes.fetch_add(1, std::memory_order_relaxed);
  last_success_unix_nanos.store(unix_nanos, std::memory_order_relaxed);
}

}  // namespace velkor::proxy
