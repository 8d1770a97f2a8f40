#pragma once
// Traffic counters: six process-wide totals and a registry of per-pipeline
// records. All counters change only by atomic add and atomic exchange; the
// registry lookup on the request path takes no lock.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "proxy/metrics/delivery_metrics.h"

namespace velkor::proxy {

// The six traffic counts of a pipeline or of the whole agent, as plain numbers.
//
// filtered_log_bytes and failed_log_bytes stay zero: nothing adds to them. They are
// kept because the heartbeat's telemetry and /metrics carry them and the control
// plane has always read 0 there. Most failures are answered before the body is
// read (401, 413, 429), and a dropped record's size depends on how far its
// processors got, so a byte count there would mean something different per cause.
struct TrafficCounts {
  uint64_t routed_logs = 0;
  uint64_t filtered_logs = 0;
  uint64_t routed_log_bytes = 0;
  uint64_t filtered_log_bytes = 0;
  uint64_t failed_logs = 0;
  uint64_t failed_log_bytes = 0;
};

struct PipelineMetrics {
  std::atomic<uint64_t> routed_logs{0};
  std::atomic<uint64_t> filtered_logs{0};
  std::atomic<int64_t> buffer_size_bytes{0};
  std::atomic<uint64_t> routed_log_bytes{0};
  std::atomic<uint64_t> filtered_log_bytes{0};
  std::atomic<uint64_t> failed_logs{0};
  std::atomic<uint64_t> failed_log_bytes{0};
  // What the heartbeat has taken out of the counters above so far; guarded by
  // Metrics::take_mu.
  TrafficCounts taken;
};

struct Totals {
  std::atomic<uint64_t> total_routed_logs{0};
  std::atomic<uint64_t> total_filtered_logs{0};
  std::atomic<uint64_t> total_routed_log_bytes{0};
  std::atomic<uint64_t> total_filtered_log_bytes{0};
  std::atomic<uint64_t> total_failed_logs{0};
  std::atomic<uint64_t> total_failed_log_bytes{0};
  // What the heartbeat has taken out of the totals so far; guarded by
  // Metrics::take_mu.
  TrafficCounts taken;
};

// Copy-on-write map behind an atomic pointer: lookups load one snapshot of the
// map; inserts (once per pipeline id) copy it under a mutex. Records are never
// removed, so the pointers handed out stay valid for the life of the process.
class PipelineMetricsRegistry {
 public:
  PipelineMetricsRegistry();
  ~PipelineMetricsRegistry();

  // The record for id, or nullptr. Never creates one.
  PipelineMetrics* Find(std::string_view id) const;
  // The record for id, creating a zeroed one if absent (atomic: concurrent
  // creators share one record).
  PipelineMetrics* InsertIfAbsent(std::string_view id);
  // Creates a zeroed record for each id that has none, copying the map once
  // for all of them rather than once per id (an answer may bring thousands).
  void InsertAllIfAbsent(std::span<const std::string_view> ids);
  // Visits every id with its record, in ascending byte order of the id.
  void ForEach(const std::function<void(const std::string&, PipelineMetrics&)>& visit) const;

 private:
  using Map = std::map<std::string, PipelineMetrics*, std::less<>>;
  std::atomic<std::shared_ptr<const Map>> map_;
  std::mutex insert_mu_;
};

// The process-wide counters, handed to every component that counts.
class Metrics {
 public:
  Totals totals;
  PipelineMetricsRegistry registry;
  DeliveryMetrics delivery;
  HeartbeatMetrics heartbeat;

  // The heartbeat reports counts since the previous heartbeat and resets them
  // as it takes them; it adds what it took to `Taken` while holding this lock.
  // Read under the same lock, taken + live is a count that never goes down.
  std::mutex take_mu;

  // Monotonic counts since start (each locks take_mu).
  TrafficCounts MonotonicTotals();
  TrafficCounts MonotonicCounts(const PipelineMetrics& record);

  // Adds delta (may be negative) to the pipeline's buffer_size_bytes, creating
  // the record when absent.
  void AdjustPipelineBuffer(std::string_view id, int64_t delta);
  // One failed request or entry of pipeline `id`: counted in the totals, and
  // in the pipeline's record when one exists (never creating it). A request
  // that matched no pipeline counts in totals.total_failed_logs alone.
  void CountFailed(std::string_view id);
};

}  // namespace velkor::proxy
