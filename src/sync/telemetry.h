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

// Host and agent-wide values, in the order they are written.
struct metrics {
  double CPUUsage = 0;
  double MemoryUsage = 0;
  uint64_t BufferSizeBytes = 0;
  uint64_t RoutedLogs = 0;
  uint64_t FilteredLogs = 0;
  uint64_t FailedLogs = 0;
  uint64_t RoutedLogBytes = 0;
  uint64_t FilteredLogBytes = 0;
  uint64_t FailedLogBytes = 0;
};

// A plain snapshot of one pipeline's live counters, in the order written.
struct pipelineMetrics {
  uint64_t RoutedLogs = 0;
  uint64_t FilteredLogs = 0;
  uint64_t BufferSizeBytes = 0;
  uint64_t RoutedLogBytes = 0;
  uint64_t FilteredLogBytes = 0;
  uint64_t FailedLogs = 0;
  uint64_t FailedLogBytes = 0;
};

struct telemetryPayload {
  std::string AgentID;
  metrics Metrics;
  // Ascending byte order of the pipeline id.
  std::vector<std::pair<std::string, pipelineMetrics>> PipelineMetrics;
  std::string Hostname;
  std::string Version;
  std::string DeploymentType;
};

// Where the heartbeat's readings come from.
struct TelemetrySources {
  SystemSampler* sampler = nullptr;
  proxy::Metrics* counters = nullptr;
  std::function<uint64_t()> wal_size;       // GetWALSizeBytes; absent reads 0
  std::function<std::string()> hostname;    // "" when unavailable
  std::function<std::string()> deployment;  // detectDeploymentType
};

// Gathers one heartbeat's telemetry. Counters are exchanged with zero as they
// are read (totals routed/filtered, the pipelines, the remaining totals), so
// each increment is reported exactly once; buffer gauges are only read.
telemetryPayload TakeTelemetry(const std::string& agent_id, const TelemetrySources& sources);

// The JSON body, members in declaration order; {} for no pipelines.
std::string EncodeTelemetry(const telemetryPayload& payload);

// The host's name, or "" when it cannot be obtained.
std::string Hostname();

}  // namespace velkor::sync
