/*
 * Keeps one health record per endpoint URL, created on first lookup and owned by the map for the
 * tracker's lifetime, so the returned pointers remain valid. Hot paths read the atomic flags
 * without the lock and recheck them under the mutex only when an endpoint looks failing. Failed
 * and Succeeded move an endpoint between healthy and failing and keep failing_count_ in step.
 * ForPass and SetProbe let at most one probe be out per failing endpoint.
 */
#include "proxy/wal/endpoint_health.h"

#include <algorithm>

namespace velkor::proxy::wal {

EndpointHealth::EndpointHealth(const Clock& clock, Options options)
    : clock_(clock), options_(options) {}

EndpointHealth::~EndpointHealth() = default;

EndpointHealth::Endpoint* EndpointHealth::Find(std::string_view url) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = endpoints_.find(std::string(url));
  if (it == endpoints_.end()) {
    it = endpoints_.emplace(std::string(url), std::make_unique<Endpoint>()).first;
  }
  return it->second.get();
}

bool EndpointHealth::Admit(Endpoint* endpoint, std::string_view key) {
  if (!endpoint->failing.load(std::memory_order_relaxed)) return true;
  std::lock_guard<std::mutex> lock(mu_);
  // Rechecked under the lock because Succeeded may have cleared it. An empty probe_key means no
  // probe is out, so nothing is admitted.
  return !endpoint->failing.load(std::memory_order_relaxed) ||
         (!endpoint->probe_key.empty() && endpoint->probe_key == key);
}

bool EndpointHealth::Succeeded(Endpoint* endpoint) {
  // Lock-free fast path for a healthy endpoint.
  if (endpoint->failures_in_a_row.load(std::memory_order_relaxed) == 0 &&
      !endpoint->failing.load(std::memory_order_relaxed)) {
    return false;
  }
  std::lock_guard<std::mutex> lock(mu_);
  endpoint->failures_in_a_row.store(0, std::memory_order_relaxed);
  endpoint->probe_key.clear();
  endpoint->hold_until = 0;
  const bool was_failing = endpoint->failing.exchange(false, std::memory_order_relaxed);
  if (was_failing) failing_count_.fetch_sub(1, std::memory_order_relaxed);
  return was_failing;
}

void EndpointHealth::Failed(Endpoint* endpoint, int64_t retry_after_seconds) {
  std::lock_guard<std::mutex> lock(mu_);
  int failures = endpoint->failures_in_a_row.fetch_add(1, std::memory_order_relaxed) + 1;
  endpoint->probe_key.clear();
  if (retry_after_seconds > 0) {
    // A Retry-After of 600 with the default cap of 300 holds probes back for 300 s.
    int64_t seconds = std::min<int64_t>(retry_after_seconds, options_.max_retry_after.count());
    endpoint->hold_until = clock_.MonoNanos() + seconds * 1'000'000'000;
  } else if (failures < kFailuresToFail) {
    return;
  }
  if (!endpoint->failing.exchange(true, std::memory_order_relaxed)) {
    failing_count_.fetch_add(1, std::memory_order_relaxed);
  }
}

EndpointHealth::Offer EndpointHealth::ForPass(Endpoint* endpoint) {
  if (!endpoint->failing.load(std::memory_order_relaxed)) return Offer::kAll;
  std::lock_guard<std::mutex> lock(mu_);
  if (!endpoint->failing.load(std::memory_order_relaxed)) return Offer::kAll;
  const int64_t now = clock_.MonoNanos();
  if (now < endpoint->hold_until) return Offer::kNothing;
  // A probe sent less than probe_timeout ago (35 s by default) is still awaited. An older one is
  // cleared as lost, and a new probe is offered.
  if (!endpoint->probe_key.empty() &&
      now - endpoint->probe_sent <
          std::chrono::duration_cast<std::chrono::nanoseconds>(options_.probe_timeout).count()) {
    return Offer::kNothing;
  }
  endpoint->probe_key.clear();
  return Offer::kProbe;
}

void EndpointHealth::SetProbe(Endpoint* endpoint, std::string_view key) {
  std::lock_guard<std::mutex> lock(mu_);
  endpoint->probe_key.assign(key);
  endpoint->probe_sent = clock_.MonoNanos();
}

bool EndpointHealth::IsFailing(Endpoint* endpoint) const {
  return endpoint->failing.load(std::memory_order_relaxed);
}

}  // namespace velkor::proxy::wal
