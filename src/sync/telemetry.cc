/*
 * Gathers one heartbeat's telemetry and writes it as JSON. TakeTelemetry reads CPU and memory
 * through the sampler, then holds the counters' take_mu while it takes the totals in two groups
 * around the per-pipeline counters. EncodeTelemetry serialises the result with nested
 * ObjectWriters, and Hostname supplies the host name.
 */
#include "sync/telemetry.h"

#include <unistd.h>

#include <climits>

#include "common/json.h"

#ifndef VELKOR_AGENT_VERSION
// Builds that do not define the version macro report "dev".
#define VELKOR_AGENT_VERSION "dev"
#endif

namespace velkor::sync {

const char* const AgentVersion = VELKOR_AGENT_VERSION;

namespace {

// The totals are taken in two parts: these before the pipelines, the rest after.
constexpr proxy::TrafficCount kTotalsTakenFirst[] = {&proxy::TrafficCounts::routed_logs,
                                                     &proxy::TrafficCounts::filtered_logs};
// Between them, the two arrays cover the six traffic counters that EncodeTelemetry writes for the
// totals.
constexpr proxy::TrafficCount kTotalsTakenLast[] = {
    &proxy::TrafficCounts::routed_log_bytes, &proxy::TrafficCounts::filtered_log_bytes,
    &proxy::TrafficCounts::failed_logs, &proxy::TrafficCounts::failed_log_bytes};

}  // namespace

TelemetryPayload TakeTelemetry(const std::string& agent_id, const TelemetrySources& sources) {
  TelemetryPayload p;
  p.agent_id = agent_id;
  TelemetryTotals& m = p.metrics;
  // The sampler is read before the lock is taken, so the /proc reads do not hold take_mu.
  m.cpu_usage = sources.sampler ? sources.sampler->CpuPercent() : 0;
  m.memory_usage = sources.sampler ? sources.sampler->MemoryPercent() : 0;
  proxy::TrafficCounters& totals = sources.counters->totals;
  // The lock is held until return, so it also covers the hostname, wal_size and deployment
  // callbacks.
  std::lock_guard<std::mutex> taking(sources.counters->take_mu);
  totals.Take(kTotalsTakenFirst, m.traffic);
  p.hostname = sources.hostname ? sources.hostname() : std::string();
  sources.counters->registry.ForEach([&](const std::string& id, proxy::PipelineMetrics& live) {
    PipelineTelemetry s;
    // The gauge is signed, and a negative value such as -12 is sent as 0.
    int64_t buffer = live.buffer_size_bytes.load();
    s.buffer_size_bytes = buffer > 0 ? static_cast<uint64_t>(buffer) : 0;
    s.traffic = live.traffic.TakeAll();
    p.pipeline_metrics.emplace_back(id, s);
  });
  m.buffer_size_bytes = sources.wal_size ? sources.wal_size() : 0;
  totals.Take(kTotalsTakenLast, m.traffic);
  p.version = AgentVersion;
  p.deployment_type = sources.deployment ? sources.deployment() : std::string();
  return p;
}

using json::ObjectWriter;

std::string EncodeTelemetry(const TelemetryPayload& p) {
  std::string out;
  // The reserve is only an estimate, 512 bytes plus 200 per pipeline; a larger body simply grows
  // the string.
  out.reserve(512 + p.pipeline_metrics.size() * 200);
  // All writers append to out, and each nested writer is closed before its parent writes its next
  // key.
  ObjectWriter body(&out);
  body.String("agent_id", p.agent_id);

  body.Key("metrics");
  ObjectWriter m(&out);
  m.Number("cpu_usage", p.metrics.cpu_usage);
  m.Number("memory_usage", p.metrics.memory_usage);
  m.Unsigned("buffer_size_bytes", p.metrics.buffer_size_bytes);
  m.Unsigned("routed_logs", p.metrics.traffic.routed_logs);
  m.Unsigned("filtered_logs", p.metrics.traffic.filtered_logs);
  m.Unsigned("failed_logs", p.metrics.traffic.failed_logs);
  m.Unsigned("routed_log_bytes", p.metrics.traffic.routed_log_bytes);
  m.Unsigned("filtered_log_bytes", p.metrics.traffic.filtered_log_bytes);
  m.Unsigned("failed_log_bytes", p.metrics.traffic.failed_log_bytes);
  m.Close();

  body.Key("pipeline_metrics");
  ObjectWriter pipelines(&out);
  for (const auto& [id, s] : p.pipeline_metrics) {
    // Pipeline ids become object keys, in the payload's order.
    pipelines.Key(id);
    ObjectWriter pm(&out);
    pm.Unsigned("routed_logs", s.traffic.routed_logs);
    pm.Unsigned("filtered_logs", s.traffic.filtered_logs);
    pm.Unsigned("buffer_size_bytes", s.buffer_size_bytes);
    pm.Unsigned("routed_log_bytes", s.traffic.routed_log_bytes);
    pm.Unsigned("filtered_log_bytes", s.traffic.filtered_log_bytes);
    pm.Unsigned("failed_logs", s.traffic.failed_logs);
    pm.Unsigned("failed_log_bytes", s.traffic.failed_log_bytes);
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
  // The buffer is zero-filled, and gethostname is given one byte less than its size, so the final
  // byte stays 0 even if the name is cut short.
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return std::string();
  return std::string(buf);
}

}  // namespace velkor::sync
