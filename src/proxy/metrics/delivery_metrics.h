#pragma once
// Counters for the operator's metrics endpoint that the heartbeat never sees:
// delivery outcomes and latencies, batch uploads, heartbeat outcomes. They
// only ever grow (the last sync time is a gauge). Every update is a
// few relaxed atomic adds, safe from any thread; labels are fixed tables, so
// their number is bounded whatever the routing table holds.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace velkor::proxy {

// Buckets (upper bounds in seconds) of every latency histogram: a loopback
// answer lands in the first, a destination at the HTTP time limit (30 s) in
// the last finite one.
inline constexpr std::array<double, 12> kLatencyBounds = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                          0.5,   1,    2.5,   5,    10,  30};

class LatencyHistogram {
 public:
  struct Reading {
    std::array<uint64_t, kLatencyBounds.size()> cumulative{};  // observations <= bound
    uint64_t count = 0;                                        // all observations (+Inf)
    double sum_seconds = 0;
  };

  void Observe(uint64_t micros);
  // Counts read one by one while others may observe: each value never goes
  // down, and the buckets stay cumulative.
  Reading Read() const;

 private:
  std::array<std::atomic<uint64_t>, kLatencyBounds.size() + 1> buckets_{};  // last: above all
  std::atomic<uint64_t> sum_micros_{0};
};

// Destination types delivered one entry at a time by the HTTP workers.
inline constexpr std::array<std::string_view, 2> kHttpDestinationTypes = {"http_upstream",
                                                                          "webhook"};
// Destination types uploaded in batches.
inline constexpr std::array<std::string_view, 4> kBatchSinkTypes = {"gcp_storage", "aws_s3",
                                                                    "datadog", "elasticsearch"};
// Outcome of one HTTP delivery: the answer's status class, or "error" when no
// answer came (transport failure, time-out).
inline constexpr std::array<std::string_view, 6> kStatusClasses = {"1xx", "2xx", "3xx",
                                                                   "4xx", "5xx", "error"};
inline constexpr std::array<std::string_view, 2> kUploadResults = {"success", "failure"};

struct DeliveryMetrics {
  // [destination type][status class]
  std::array<std::array<std::atomic<uint64_t>, kStatusClasses.size()>, kHttpDestinationTypes.size()>
      results{};
  std::array<LatencyHistogram, kHttpDestinationTypes.size()> latency;
  // [sink type][result]
  std::array<std::array<std::atomic<uint64_t>, kUploadResults.size()>, kBatchSinkTypes.size()>
      uploads{};
  std::array<LatencyHistogram, kBatchSinkTypes.size()> upload_latency;

  // One finished HTTP delivery: `status` is the answer's status, 0 when none
  // came. Types outside kHttpDestinationTypes are not counted.
  void RecordDelivery(std::string_view dest_type, long status, uint64_t micros);
  // One batch upload; `micros` absent when no request was made (the uploader
  // could not be built).
  void RecordUpload(std::string_view sink_type, bool ok, std::optional<uint64_t> micros);
};

struct HeartbeatMetrics {
  std::atomic<uint64_t> successes{0};               // answers that replaced the routing table
  std::atomic<uint64_t> failures{0};                // every other outcome
  std::atomic<int64_t> last_success_unix_nanos{0};  // 0: none yet

  void RecordSuccess(int64_t unix_nanos);
  void RecordFailure() { failures.fetch_add(1, std::memory_order_relaxed); }
};

// Index of `name` in `table`, or nullopt.
template <size_t N>
std::optional<size_t> IndexOf(const std::array<std::string_view, N>& table, std::string_view name) {
  for (size_t i = 0; i < N; ++i) {
    if (table[i] == name) return i;
  }
  return std::nullopt;
}

}  // namespace velkor::proxy
