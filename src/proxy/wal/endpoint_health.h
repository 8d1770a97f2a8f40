#pragma once
// What the HTTP forwarder knows about each destination endpoint, learnt from
// the results of its requests, so that an endpoint in an outage is not sent
// its whole backlog at every retry pass.
//
// An endpoint is failing after kFailuresToFail results in a row that were
// transport errors, time-outs, 5xx or 429, or at once when a 429 or 503
// carries Retry-After (honoured up to max_retry_after). Any other answer (2xx,
// 4xx) makes it healthy again. While it is failing:
// - a retry pass offers it one probe entry (none while a probe is out or the
//   Retry-After has not passed), and
// - workers send nothing else to it: its other entries stay in the log.
// When the probe succeeds the endpoint is healthy again, and the forwarder
// offers its backlog at once. Healthy endpoints are never consulted beyond
// one atomic load per request.
//
// Thread-safe: the delivery loops record results and admit entries, the
// sweeper asks what to offer.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/clock.h"

namespace velkor::proxy::wal {

class EndpointHealth {
 public:
  static constexpr int kFailuresToFail = 3;

  struct Options {
    std::chrono::seconds max_retry_after{300};
    // A probe with no result after this long is taken as lost (a new one may go).
    std::chrono::milliseconds probe_timeout{35000};
  };

  // The state of one endpoint; lives as long as the tracker.
  class Endpoint;

  explicit EndpointHealth(const Clock& clock) : EndpointHealth(clock, Options{}) {}
  EndpointHealth(const Clock& clock, Options options);
  ~EndpointHealth();

  // The endpoint with this URL (created on first use). The pointer stays valid.
  Endpoint* Find(std::string_view url);

  // Whether a worker may send this entry now: always for a healthy endpoint,
  // only the probe for a failing one.
  bool Admit(Endpoint* endpoint, std::string_view key);
  // Records a result. Succeeded returns true when it ended a failure (the
  // backlog should be offered now).
  bool Succeeded(Endpoint* endpoint);
  // retry_after_seconds: the answer's Retry-After (429 or 503), 0 for none.
  void Failed(Endpoint* endpoint, int64_t retry_after_seconds);

  enum class Offer { kAll, kProbe, kNothing };
  // What a retry pass offers of this endpoint's entries now.
  Offer ForPass(Endpoint* endpoint);
  // The entry a pass offers as the probe (after ForPass said kProbe); an empty
  // key withdraws it (the offer did not go out).
  void SetProbe(Endpoint* endpoint, std::string_view key);

  bool IsFailing(Endpoint* endpoint) const;
  // True while some endpoint is failing.
  bool AnyFailing() const { return failing_count_.load(std::memory_order_relaxed) > 0; }

 private:
  const Clock& clock_;
  const Options options_;
  std::atomic<int> failing_count_{0};
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::unique_ptr<Endpoint>> endpoints_;
};

class EndpointHealth::Endpoint {
 private:
  friend class EndpointHealth;
  std::atomic<bool> failing{false};       // read without the lock on every request
  std::atomic<int> failures_in_a_row{0};  // the same
  // Guarded by the tracker's mutex:
  int64_t hold_until = 0;  // monotonic ns; no probe before (Retry-After)
  std::string probe_key;   // the probe out, if any
  int64_t probe_sent = 0;  // monotonic ns
};

}  // namespace velkor::proxy::wal
