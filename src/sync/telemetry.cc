#include "sync/telemetry.h"

#include <unistd.h>

#include <climits>

#include "common/json.h"

#ifndef VELKOR_AGENT_VERSION
#define VELKOR_AGENT_VERSION "dev"
#endif

namespace velkor::sync {

const char* const AgentVersion = VELKOR_AGENT_VERSION;

namespace {

// Resets a counter and keeps what it held in `taken`, for the monotonic view
// of the metrics endpoint (the caller holds Metrics::take_mu).
uint64_t Take(std::atomic<uint64_t>& counter, uint64_t& taken) {
  uint64_t value = counter.exchange(0);
  taken += value;
  return value;
}

}  // namespace

telemetryPayload TakeTelemetry(const std::string& agent_id, const TelemetrySources& sources) {
  telemetryPayload p;
  p.AgentID = agent_id;
  metrics& m = p.Metrics;
  m.CPUUsage = sources.sampler ? sources.sampler->CPUPercent() : 0;
  m.MemoryUsage = sources.sampler ? sources.sampler->MemoryPercent() : 0;
  proxy::Totals& totals = sources.counters->totals;
  std::lock_guard<std::mutex> taking(sources.counters->take_mu);
  m.RoutedLogs = Take(totals.totalRoutedLogs, totals.Taken.RoutedLogs);
  m.FilteredLogs = Take(totals.totalFilteredLogs, totals.Taken.FilteredLogs);
  p.Hostname = sources.hostname ? sources.hostname() : std::string();
  sources.counters->registry.ForEach([&](const std::string& id, proxy::PipelineMetrics& live) {
    pipelineMetrics s;
    int64_t buffer = live.BufferSizeBytes.load();
    s.BufferSizeBytes = buffer > 0 ? static_cast<uint64_t>(buffer) : 0;
    s.RoutedLogs = Take(live.RoutedLogs, live.Taken.RoutedLogs);
    s.FilteredLogs = Take(live.FilteredLogs, live.Taken.FilteredLogs);
    s.RoutedLogBytes = Take(live.RoutedLogBytes, live.Taken.RoutedLogBytes);
    s.FilteredLogBytes = Take(live.FilteredLogBytes, live.Taken.FilteredLogBytes);
    s.FailedLogs = Take(live.FailedLogs, live.Taken.FailedLogs);
    s.FailedLogBytes = Take(live.FailedLogBytes, live.Taken.FailedLogBytes);
    p.PipelineMetrics.emplace_back(id, s);
  });
  m.BufferSizeBytes = sources.wal_size ? sources.wal_size() : 0;
  m.RoutedLogBytes = Take(totals.totalRoutedLogBytes, totals.Taken.RoutedLogBytes);
  m.FilteredLogBytes = Take(totals.totalFilteredLogBytes, totals.Taken.FilteredLogBytes);
  m.FailedLogs = Take(totals.totalFailedLogs, totals.Taken.FailedLogs);
  m.FailedLogBytes = Take(totals.totalFailedLogBytes, totals.Taken.FailedLogBytes);
  p.Version = AgentVersion;
  p.DeploymentType = sources.deployment ? sources.deployment() : std::string();
  return p;
}

using json::ObjectWriter;

std::string EncodeTelemetry(const telemetryPayload& p) {
  std::string out;
  out.reserve(512 + p.PipelineMetrics.size() * 200);
  ObjectWriter body(&out);
  body.String("agent_id", p.AgentID);

  body.Key("metrics");
  ObjectWriter m(&out);
  m.Number("cpu_usage", p.Metrics.CPUUsage);
  m.Number("memory_usage", p.Metrics.MemoryUsage);
  m.Unsigned("buffer_size_bytes", p.Metrics.BufferSizeBytes);
  m.Unsigned("routed_logs", p.Metrics.RoutedLogs);
  m.Unsigned("filtered_logs", p.Metrics.FilteredLogs);
  m.Unsigned("failed_logs", p.Metrics.FailedLogs);
  m.Unsigned("routed_log_bytes", p.Metrics.RoutedLogBytes);
  m.Unsigned("filtered_log_bytes", p.Metrics.FilteredLogBytes);
  m.Unsigned("failed_log_bytes", p.Metrics.FailedLogBytes);
  m.Close();

  body.Key("pipeline_metrics");
  ObjectWriter pipelines(&out);
  for (const auto& [id, s] : p.PipelineMetrics) {
    pipelines.Key(id);
    ObjectWriter pm(&out);
    pm.Unsigned("routed_logs", s.RoutedLogs);
    pm.Unsigned("filtered_logs", s.FilteredLogs);
    pm.Unsigned("buffer_size_bytes", s.BufferSizeBytes);
    pm.Unsigned("routed_log_bytes", s.RoutedLogBytes);
    pm.Unsigned("filtered_log_bytes", s.FilteredLogBytes);
    pm.Unsigned("failed_logs", s.FailedLogs);
    pm.Unsigned("failed_log_bytes", s.FailedLogBytes);
    pm.Close();
  }
  pipelines.Close();

  body.String("hostname", p.Hostname);
  body.String("version", p.Version);
  body.String("deploymentType", p.DeploymentType);
  body.Close();
  return out;
}

std::string Hostname() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return std::string();
  return std::string(buf);
}

}  // namespace velkor::sync
