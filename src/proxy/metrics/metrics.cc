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
  registry.InsertIfAbsent(id)->BufferSizeBytes.fetch_add(delta, std::memory_order_relaxed);
}

void Metrics::CountFailed(std::string_view id) {
  totals.totalFailedLogs.fetch_add(1, std::memory_order_relaxed);
  if (PipelineMetrics* m = registry.Find(id)) m->FailedLogs.fetch_add(1, std::memory_order_relaxed);
}

TrafficCounts Metrics::MonotonicTotals() {
  auto live = [](const std::atomic<uint64_t>& c) { return c.load(std::memory_order_relaxed); };
  std::lock_guard<std::mutex> lock(take_mu);
  const TrafficCounts& t = totals.Taken;
  return {t.RoutedLogs + live(totals.totalRoutedLogs),
          t.FilteredLogs + live(totals.totalFilteredLogs),
          t.RoutedLogBytes + live(totals.totalRoutedLogBytes),
          t.FilteredLogBytes + live(totals.totalFilteredLogBytes),
          t.FailedLogs + live(totals.totalFailedLogs),
          t.FailedLogBytes + live(totals.totalFailedLogBytes)};
}

TrafficCounts Metrics::MonotonicCounts(const PipelineMetrics& r) {
  auto live = [](const std::atomic<uint64_t>& c) { return c.load(std::memory_order_relaxed); };
  std::lock_guard<std::mutex> lock(take_mu);
  const TrafficCounts& t = r.Taken;
  return {t.RoutedLogs + live(r.RoutedLogs),         t.FilteredLogs + live(r.FilteredLogs),
          t.RoutedLogBytes + live(r.RoutedLogBytes), t.FilteredLogBytes + live(r.FilteredLogBytes),
          t.FailedLogs + live(r.FailedLogs),         t.FailedLogBytes + live(r.FailedLogBytes)};
}

}  // namespace velkor::proxy
