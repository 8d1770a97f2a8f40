#pragma once
// The heartbeat's body: host load, traffic counters taken since the previous
// heartbeat, the write-ahead log's size, identity and version.
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "proxy/metrics/metrics.h"
#include "sync/system_sampler.h"

namespace velkor::sync {

// Set by the build.
extern const char* const AgentVersion;

// Host and agent-wide values.
struct TelemetryTotals {
  double cpu_usage = 0;
  double memory_usage = 0;
  uint64_t buffer_size_bytes = 0;  // the write-ahead log's size
  proxy::TrafficCounts traffic;
};

// A plain snapshot of one pipeline's live counters.
struct PipelineTelemetry {
  uint64_t buffer_size_bytes = 0;  // a negative gauge reads 0
  proxy::TrafficCounts traffic;
};

struct TelemetryPayload {
  std::string agent_id;
  TelemetryTotals metrics;
  // Ascending byte order of the pipeline id.
  std::vector<std::pair<std::string, PipelineTelemetry>> pipeline_metrics;
  std::string hostname;
  std::string version;
  std::string deployment_type;
};

// Where the heartbeat's readings come from.
struct TelemetrySources {
  SystemSampler* sampler = nullptr;
  proxy::Metrics* counters = nullptr;
  std::function<uint64_t()> wal_size;       // GetWALSizeBytes; absent reads 0
  std::function<std::string()> hostname;    // "" when unavailable
  std::function<std::string()> deployment;  // DetectDeploymentType
};

// Gathers one heartbeat's telemetry. Counters are exchanged with zero as they
// are read (totals routed/filtered, the pipelines, the remaining totals), so
// each increment is reported exactly once; buffer gauges are only read.
TelemetryPayload TakeTelemetry(const std::string& agent_id, const TelemetrySources& sources);

// The JSON body; {} for no pipelines. The writer fixes the members' order,
// not the structs above: the totals write failed_logs before the byte counts,
// a pipeline writes buffer_size_bytes third.
std::string EncodeTelemetry(const TelemetryPayload& payload);

// The host's name, or "" when it cannot be obtained.
std::string Hostname();

}  // namespace velkor::sync
