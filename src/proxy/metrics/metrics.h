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
// FilteredLogBytes and FailedLogBytes stay zero: nothing adds to them. They are
// kept because the heartbeat's telemetry and /metrics carry them and the control
// plane has always read 0 there. Most failures are answered before the body is
// read (401, 413, 429), and a dropped record's size depends on how far its
// processors got, so a byte count there would mean something different per cause.
struct TrafficCounts {
  uint64_t RoutedLogs = 0;
  uint64_t FilteredLogs = 0;
  uint64_t RoutedLogBytes = 0;
  uint64_t FilteredLogBytes = 0;
  uint64_t FailedLogs = 0;
  uint64_t FailedLogBytes = 0;
};

struct PipelineMetrics {
  std::atomic<uint64_t> RoutedLogs{0};
  std::atomic<uint64_t> FilteredLogs{0};
  std::atomic<int64_t> BufferSizeBytes{0};
  std::atomic<uint64_t> RoutedLogBytes{0};
  std::atomic<uint64_t> FilteredLogBytes{0};
  std::atomic<uint64_t> FailedLogs{0};
  std::atomic<uint64_t> FailedLogBytes{0};
  // What the heartbeat has taken out of the counters above so far; guarded by
  // Metrics::take_mu.
  TrafficCounts Taken;
};

struct Totals {
  std::atomic<uint64_t> totalRoutedLogs{0};
  std::atomic<uint64_t> totalFilteredLogs{0};
  std::atomic<uint64_t> totalRoutedLogBytes{0};
  std::atomic<uint64_t> totalFilteredLogBytes{0};
  std::atomic<uint64_t> totalFailedLogs{0};
  std::atomic<uint64_t> totalFailedLogBytes{0};
  // What the heartbeat has taken out of the totals so far; guarded by
  // Metrics::take_mu.
  TrafficCounts Taken;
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

  // Adds delta (may be negative) to the pipeline's BufferSizeBytes, creating
  // the record when absent.
  void AdjustPipelineBuffer(std::string_view id, int64_t delta);
  // Adds n to the pipeline's FailedLogs when its record exists; never creates
  // one (a refused request for an unknown pipeline has nothing to count on).
  void AddFailed(std::string_view id, uint64_t n = 1);
};

}  // namespace velkor::proxy
