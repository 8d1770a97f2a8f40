/*
 * Keeps the heartbeat's take-and-reset of traffic counters apart from the since-start view, and
 * runs the copy-on-write pipeline registry. kCountCounters pairs each plain count with its atomic,
 * so Take, TakeAll and Monotonic can treat all six alike. Take moves live values into taken_, and
 * Monotonic adds taken_ back to live; both rely on Metrics::take_mu. The registry publishes a new
 * map snapshot on each insert under insert_mu_, while Find and ForEach only load the current
 * snapshot. Metrics' Count methods add to the totals and to a pipeline record only when one
 * already exists.
 */
#include "proxy/metrics/metrics.h"

#include <algorithm>
#include <cstdlib>

namespace velkor::proxy {

namespace {

// Each count beside the live counter that holds it.
struct CountCounter {
  TrafficCount count;
  std::atomic<uint64_t> TrafficCounters::*live;
};

// The entries are in TrafficCounts' field order, which is the order TakeAll takes them in.
constexpr CountCounter kCountCounters[] = {
    {&TrafficCounts::routed_logs, &TrafficCounters::routed_logs},
    {&TrafficCounts::filtered_logs, &TrafficCounters::filtered_logs},
    {&TrafficCounts::routed_log_bytes, &TrafficCounters::routed_log_bytes},
    {&TrafficCounts::filtered_log_bytes, &TrafficCounters::filtered_log_bytes},
    {&TrafficCounts::failed_logs, &TrafficCounters::failed_logs},
    {&TrafficCounts::failed_log_bytes, &TrafficCounters::failed_log_bytes},
};

std::atomic<uint64_t> TrafficCounters::*LiveCounter(TrafficCount count) {
  for (const CountCounter& c : kCountCounters) {
    if (c.count == count) return c.live;
  }
  // This line is reached only for a member pointer that is not in the table.
  std::abort();  // every count is in the table
}

}  // namespace

void TrafficCounters::Take(std::span<const TrafficCount> counts, TrafficCounts& into) {
  for (TrafficCount count : counts) {
    // An add that lands after the exchange stays in the live counter for the next Take, so no
    // count is lost. For example, live 5 and taken 10 become into 5, taken 15 and live 0, and
    // Monotonic stays at 15.
    uint64_t value = (this->*LiveCounter(count)).exchange(0);
    into.*count = value;
    taken_.*count += value;
  }
}

TrafficCounts TrafficCounters::TakeAll() {
  TrafficCounts counts;
  for (const CountCounter& c : kCountCounters) Take({&c.count, 1}, counts);
  return counts;
}

// Under take_mu, a Take cannot run between copying taken_ and loading the live values; if it did,
// the moved amount would be in neither, and the sum would drop.
TrafficCounts TrafficCounters::Monotonic() const {
  TrafficCounts counts = taken_;
  for (const CountCounter& c : kCountCounters) {
    counts.*c.count += (this->*c.live).load(std::memory_order_relaxed);
  }
  return counts;
}

PipelineMetricsRegistry::PipelineMetricsRegistry() : map_(std::make_shared<const Map>()) {}

// The registry owns every record and frees them only here.
PipelineMetricsRegistry::~PipelineMetricsRegistry() {
  auto map = map_.load();
  for (auto& [id, record] : *map) delete record;
}

PipelineMetrics* PipelineMetricsRegistry::Find(std::string_view id) const {
  auto map = map_.load(std::memory_order_acquire);
  auto it = map->find(id);
  return it == map->end() ? nullptr : it->second;
}

// The lock-free Find serves the common case. The second lookup under the lock catches a record
// inserted after that Find, so concurrent creators get the same pointer.
PipelineMetrics* PipelineMetricsRegistry::InsertIfAbsent(std::string_view id) {
  if (PipelineMetrics* found = Find(id)) return found;
  std::lock_guard<std::mutex> lock(insert_mu_);
  auto current = map_.load(std::memory_order_acquire);
  auto it = current->find(id);
  if (it != current->end()) return it->second;
  // Readers holding the old snapshot keep using it. Both maps point to the same records, so
  // copying the map never moves a record.
  auto next = std::make_shared<Map>(*current);
  auto* record = new PipelineMetrics();
  next->emplace(std::string(id), record);
  map_.store(std::move(next), std::memory_order_release);
  return record;
}

void PipelineMetricsRegistry::InsertAllIfAbsent(std::span<const std::string_view> ids) {
  auto absent = [&](const Map& map) {
    return std::any_of(ids.begin(), ids.end(),
                       [&](std::string_view id) { return !map.contains(id); });
  };
  // The map is copied only when at least one id is missing.
  if (!absent(*map_.load(std::memory_order_acquire))) return;
  std::lock_guard<std::mutex> lock(insert_mu_);
  auto current = map_.load(std::memory_order_acquire);
  if (!absent(*current)) return;
  auto next = std::make_shared<Map>(*current);
  for (std::string_view id : ids) {
    // If an id appears twice in ids, its second occurrence finds the record the first one inserted
    // and is skipped.
    auto it = next->lower_bound(id);
    if (it != next->end() && it->first == id) continue;
    next->emplace_hint(it, std::string(id), new PipelineMetrics());
  }
  map_.store(std::move(next), std::memory_order_release);
}

void PipelineMetricsRegistry::ForEach(
    const std::function<void(const std::string&, PipelineMetrics&)>& visit) const {
  auto map = map_.load(std::memory_order_acquire);
  for (const auto& [id, record] : *map) visit(id, *record);
}

void Metrics::AdjustPipelineBuffer(std::string_view id, int64_t delta) {
  registry.InsertIfAbsent(id)->buffer_size_bytes.fetch_add(delta, std::memory_order_relaxed);
}

void Metrics::CountRouted(std::string_view id, uint64_t body_bytes) {
  totals.AddRouted(body_bytes);
  if (PipelineMetrics* m = registry.Find(id)) m->traffic.AddRouted(body_bytes);
}

void Metrics::CountFiltered(std::string_view id, uint64_t records) {
  totals.AddFiltered(records);
  if (PipelineMetrics* m = registry.Find(id)) m->traffic.AddFiltered(records);
}

void Metrics::CountFailed(std::string_view id) {
  totals.AddFailed();
  if (PipelineMetrics* m = registry.Find(id)) m->traffic.AddFailed();
}

// Holds take_mu so a heartbeat Take cannot interleave with the read.
TrafficCounts Metrics::Monotonic(const TrafficCounters& counters) {
  std::lock_guard<std::mutex> lock(take_mu);
  return counters.Monotonic();
}

}  // namespace velkor::proxy
