#include "proxy/metrics/metrics.h"

#include <algorithm>

namespace velkor::proxy {

PipelineMetricsRegistry::PipelineMetricsRegistry() : map_(std::make_shared<const Map>()) {}

PipelineMetricsRegistry::~PipelineMetricsRegistry() {
  auto map = map_.load();
  for (auto& [id, record] : *map) delete record;
}

PipelineMetrics* PipelineMetricsRegistry::Find(std::string_view id) const {
  auto map = map_.load(std::memory_order_acquire);
  auto it = map->find(id);
  return it == map->end() ? nullptr : it->second;
}

PipelineMetrics* PipelineMetricsRegistry::InsertIfAbsent(std::string_view id) {
  if (PipelineMetrics* found = Find(id)) return found;
  std::lock_guard<std::mutex> lock(insert_mu_);
  auto current = map_.load(std::memory_order_acquire);
  auto it = current->find(id);
  if (it != current->end()) return it->second;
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
  if (!absent(*map_.load(std::memory_order_acquire))) return;
  std::lock_guard<std::mutex> lock(insert_mu_);
  auto current = map_.load(std::memory_order_acquire);
  if (!absent(*current)) return;
  auto next = std::make_shared<Map>(*current);
  for (std::string_view id : ids) {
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

void Metrics::CountFailed(std::string_view id) {
  totals.total_failed_logs.fetch_add(1, std::memory_order_relaxed);
  if (PipelineMetrics* m = registry.Find(id))
    m->failed_logs.fetch_add(1, std::memory_order_relaxed);
}

TrafficCounts Metrics::MonotonicTotals() {
  auto live = [](const std::atomic<uint64_t>& c) { return c.load(std::memory_order_relaxed); };
  std::lock_guard<std::mutex> lock(take_mu);
  const TrafficCounts& t = totals.taken;
  return {t.routed_logs + live(totals.total_routed_logs),
          t.filtered_logs + live(totals.total_filtered_logs),
          t.routed_log_bytes + live(totals.total_routed_log_bytes),
          t.filtered_log_bytes + live(totals.total_filtered_log_bytes),
          t.failed_logs + live(totals.total_failed_logs),
          t.failed_log_bytes + live(totals.total_failed_log_bytes)};
}

TrafficCounts Metrics::MonotonicCounts(const PipelineMetrics& r) {
  auto live = [](const std::atomic<uint64_t>& c) { return c.load(std::memory_order_relaxed); };
  std::lock_guard<std::mutex> lock(take_mu);
  const TrafficCounts& t = r.taken;
  return {t.routed_logs + live(r.routed_logs),
          t.filtered_logs + live(r.filtered_logs),
          t.routed_log_bytes + live(r.routed_log_bytes),
          t.filtered_log_bytes + live(r.filtered_log_bytes),
          t.failed_logs + live(r.failed_logs),
          t.failed_log_bytes + live(r.failed_log_bytes)};
}

}  // namespace velkor::proxy
