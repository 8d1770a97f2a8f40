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

// Names one of the counts, for code that treats them alike.
using TrafficCount = uint64_t TrafficCounts::*;

// The six traffic counts as live counters. Counting threads only add, with
// relaxed atomics; the heartbeat takes the counts (exchanging each with zero)
// and the counters keep what it took, so taken + live is a count since start.
// Take and Monotonic need Metrics::take_mu held; the adds need no lock.
class TrafficCounters {
 public:
  std::atomic<uint64_t> routed_logs{0};
  std::atomic<uint64_t> filtered_logs{0};
  std::atomic<uint64_t> routed_log_bytes{0};
  std::atomic<uint64_t> filtered_log_bytes{0};
  std::atomic<uint64_t> failed_logs{0};
  std::atomic<uint64_t> failed_log_bytes{0};

  // One stored request of body_bytes bytes.
  void AddRouted(uint64_t body_bytes) {
    routed_logs.fetch_add(1, std::memory_order_relaxed);
    routed_log_bytes.fetch_add(body_bytes, std::memory_order_relaxed);
  }
  // Records dropped by filter or sampling processors.
  void AddFiltered(uint64_t records) {
    filtered_logs.fetch_add(records, std::memory_order_relaxed);
  }
  // One failed request or entry.
  void AddFailed() { failed_logs.fetch_add(1, std::memory_order_relaxed); }

  // Exchanges each of `counts` with zero, in the order given, writes what it
  // held to the same count of `into` and adds it to what has been taken.
  void Take(std::span<const TrafficCount> counts, TrafficCounts& into);
  // All six, in TrafficCounts' order.
  TrafficCounts TakeAll();
  // Taken + live: counts since start, never going down.
  TrafficCounts Monotonic() const;

 private:
  TrafficCounts taken_;
};

// One pipeline's record: its traffic and the payload bytes it holds in the
// write-ahead log.
struct PipelineMetrics {
  TrafficCounters traffic;
  std::atomic<int64_t> buffer_size_bytes{0};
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
  TrafficCounters totals;
  PipelineMetricsRegistry registry;
  DeliveryMetrics delivery;
  HeartbeatMetrics heartbeat;

  // The heartbeat reports counts since the previous heartbeat and resets them
  // as it takes them (TrafficCounters::Take) while holding this lock. Read
  // under the same lock, taken + live is a count that never goes down.
  std::mutex take_mu;

  // Monotonic counts since start of the totals or of a pipeline's record
  // (locks take_mu).
  TrafficCounts Monotonic(const TrafficCounters& counters);

  // Adds delta (may be negative) to the pipeline's buffer_size_bytes, creating
  // the record when absent.
  void AdjustPipelineBuffer(std::string_view id, int64_t delta);
  // Each event below is counted in the totals, and in the record of pipeline
  // `id` when one exists (never creating it).
  // One request of body_bytes bytes stored for the pipeline.
  void CountRouted(std::string_view id, uint64_t body_bytes);
  // Records of one request dropped by the pipeline's processors.
  void CountFiltered(std::string_view id, uint64_t records);
  // One failed request or entry of the pipeline. A request that matched no
  // pipeline counts in totals.failed_logs alone.
  void CountFailed(std::string_view id);
};

}  // namespace velkor::proxy
