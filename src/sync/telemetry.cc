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

TelemetryPayload TakeTelemetry(const std::string& agent_id, const TelemetrySources& sources) {
  TelemetryPayload p;
  p.agent_id = agent_id;
  TelemetryTotals& m = p.metrics;
  m.cpu_usage = sources.sampler ? sources.sampler->CpuPercent() : 0;
  m.memory_usage = sources.sampler ? sources.sampler->MemoryPercent() : 0;
  proxy::Totals& totals = sources.counters->totals;
  std::lock_guard<std::mutex> taking(sources.counters->take_mu);
  m.routed_logs = Take(totals.total_routed_logs, totals.taken.routed_logs);
  m.filtered_logs = Take(totals.total_filtered_logs, totals.taken.filtered_logs);
  p.hostname = sources.hostname ? sources.hostname() : std::string();
  sources.counters->registry.ForEach([&](const std::string& id, proxy::PipelineMetrics& live) {
    PipelineTelemetry s;
    int64_t buffer = live.buffer_size_bytes.load();
    s.buffer_size_bytes = buffer > 0 ? static_cast<uint64_t>(buffer) : 0;
    s.routed_logs = Take(live.routed_logs, live.taken.routed_logs);
    s.filtered_logs = Take(live.filtered_logs, live.taken.filtered_logs);
    s.routed_log_bytes = Take(live.routed_log_bytes, live.taken.routed_log_bytes);
    s.filtered_log_bytes = Take(live.filtered_log_bytes, live.taken.filtered_log_bytes);
    s.failed_logs = Take(live.failed_logs, live.taken.failed_logs);
    s.failed_log_bytes = Take(live.failed_log_bytes, live.taken.failed_log_bytes);
    p.pipeline_metrics.emplace_back(id, s);
  });
  m.buffer_size_bytes = sources.wal_size ? sources.wal_size() : 0;
  m.routed_log_bytes = Take(totals.total_routed_log_bytes, totals.taken.routed_log_bytes);
  m.filtered_log_bytes = Take(totals.total_filtered_log_bytes, totals.taken.filtered_log_bytes);
  m.failed_logs = Take(totals.total_failed_logs, totals.taken.failed_logs);
  m.failed_log_bytes = Take(totals.total_failed_log_bytes, totals.taken.failed_log_bytes);
  p.version = AgentVersion;
  p.deployment_type = sources.deployment ? sources.deployment() : std::string();
  return p;
}

using json::ObjectWriter;

std::string EncodeTelemetry(const TelemetryPayload& p) {
  std::string out;
  out.reserve(512 + p.pipeline_metrics.size() * 200);
  ObjectWriter body(&out);
  body.String("agent_id", p.agent_id);

  body.Key("metrics");
  ObjectWriter m(&out);
  m.Number("cpu_usage", p.metrics.cpu_usage);
  m.Number("memory_usage", p.metrics.memory_usage);
  m.Unsigned("buffer_size_bytes", p.metrics.buffer_size_bytes);
  m.Unsigned("routed_logs", p.metrics.routed_logs);
  m.Unsigned("filtered_logs", p.metrics.filtered_logs);
  m.Unsigned("failed_logs", p.metrics.failed_logs);
  m.Unsigned("routed_log_bytes", p.metrics.routed_log_bytes);
  m.Unsigned("filtered_log_bytes", p.metrics.filtered_log_bytes);
  m.Unsigned("failed_log_bytes", p.metrics.failed_log_bytes);
  m.Close();

  body.Key("pipeline_metrics");
  ObjectWriter pipelines(&out);
  for (const auto& [id, s] : p.pipeline_metrics) {
    pipelines.Key(id);
    ObjectWriter pm(&out);
    pm.Unsigned("routed_logs", s.routed_logs);
    pm.Unsigned("filtered_logs", s.filtered_logs);
    pm.Unsigned("buffer_size_bytes", s.buffer_size_bytes);
    pm.Unsigned("routed_log_bytes", s.routed_log_bytes);
    pm.Unsigned("filtered_log_bytes", s.filtered_log_bytes);
    pm.Unsigned("failed_logs", s.failed_logs);
    pm.Unsigned("failed_log_bytes", s.failed_log_bytes);
    pm.Close();
  }
  pipelines.Close();

  body.String("hostname", p.hostname);
  body.String("version", p.version);
  body.String("deploymentType", p.deployment_type);
  body.Close();
  return out;
}

std::string Hostname() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return std::string();
  return std::string(buf);
}

}  // namespace velkor::sync
