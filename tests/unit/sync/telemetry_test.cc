/*
 * Checks that TakeTelemetry reads a snapshot from its sources and resets the traffic counters it
 * took, while gauges are only read. It also checks that EncodeTelemetry writes members in a fixed
 * order, with exact integers and escaped pipeline ids. FixedSources pins the WAL size, hostname
 * and deployment so that whole bodies can be compared as text.
 */
#include "sync/telemetry.h"

#include <gtest/gtest.h>

namespace velkor::sync {
namespace {

// wal_bytes becomes the top-level buffer_size_bytes, as the second test shows with 4096.
TelemetrySources FixedSources(proxy::Metrics* metrics, uint64_t wal_bytes) {
  TelemetrySources s;
  s.counters = metrics;
  s.wal_size = [wal_bytes] { return wal_bytes; };
  s.hostname = [] { return std::string("host-1"); };
  s.deployment = [] { return std::string("binary"); };
  return s;
}

TEST(TelemetryTest, EmptyRegistryGivesEmptyObjectAndMembersInOrder) {
  proxy::Metrics metrics;
  std::string body = EncodeTelemetry(TakeTelemetry("agent-1", FixedSources(&metrics, 0)));
  // With no pipelines registered, pipeline_metrics is written as an empty object rather than left
  // out.
  EXPECT_EQ(body, std::string(
                      R"({"agent_id":"agent-1","metrics":{"cpu_usage":0,"memory_usage":0,)"
                      R"("buffer_size_bytes":0,"routed_logs":0,"filtered_logs":0,"failed_logs":0,)"
                      R"("routed_log_bytes":0,"filtered_log_bytes":0,"failed_log_bytes":0},)"
                      R"("pipeline_metrics":{},"hostname":"host-1","version":")") +
                      AgentVersion + R"(","deploymentType":"binary"})");
}

TEST(TelemetryTest, CountersAreTakenAndResetGaugesOnlyRead) {
  proxy::Metrics metrics;
  proxy::TrafficCounters& t = metrics.totals;
  t.routed_logs = 1;
  t.filtered_logs = 2;
  t.routed_log_bytes = 3;
  t.filtered_log_bytes = 4;
  t.failed_logs = 5;
  // 2^63 + 1 = 9223372036854775809 has no exact double, so finding it verbatim in the body shows
  // counters are written as integers.
  t.failed_log_bytes = (1ULL << 63) + 1;  // beyond a double's exact integers
  // Inserted before "a" but listed after it, because pipeline metrics come out sorted by id.
  proxy::PipelineMetrics* b = metrics.registry.InsertIfAbsent("b<&>");
  proxy::PipelineMetrics* a = metrics.registry.InsertIfAbsent("a");
  a->traffic.routed_logs = 10;
  a->traffic.filtered_logs = 11;
  a->buffer_size_bytes = 12;
  a->traffic.routed_log_bytes = 13;
  a->traffic.filtered_log_bytes = 14;
  a->traffic.failed_logs = 15;
  a->traffic.failed_log_bytes = 16;
  b->buffer_size_bytes = -30;
  b->traffic.failed_logs = 1;

  TelemetryPayload first = TakeTelemetry("agent-1", FixedSources(&metrics, 4096));
  std::string body = EncodeTelemetry(first);
  EXPECT_NE(body.find(R"("metrics":{"cpu_usage":0,"memory_usage":0,"buffer_size_bytes":4096,)"
                      R"("routed_logs":1,"filtered_logs":2,"failed_logs":5,"routed_log_bytes":3,)"
                      R"("filtered_log_bytes":4,"failed_log_bytes":9223372036854775809},)"),
            std::string::npos)
      << body;
  EXPECT_NE(body.find(R"("pipeline_metrics":{"a":{"routed_logs":10,"filtered_logs":11,)"
                      R"("buffer_size_bytes":12,"routed_log_bytes":13,"filtered_log_bytes":14,)"
                      R"("failed_logs":15,"failed_log_bytes":16},)"
                      R"("b\u003c\u0026\u003e":{"routed_logs":0,"filtered_logs":0,)"
                      R"("buffer_size_bytes":0,"routed_log_bytes":0,"filtered_log_bytes":0,)"
                      R"("failed_logs":1,"failed_log_bytes":0}})"),
            std::string::npos)
      << body;

  // Everything but the gauges is zero now; a negative gauge is left as it was.
  EXPECT_EQ(t.routed_logs + t.filtered_logs + t.routed_log_bytes + t.filtered_log_bytes +
                t.failed_logs + t.failed_log_bytes,
            0u);
  EXPECT_EQ(a->traffic.routed_logs + a->traffic.filtered_logs + a->traffic.routed_log_bytes +
                a->traffic.filtered_log_bytes + a->traffic.failed_logs +
                a->traffic.failed_log_bytes,
            0u);
  EXPECT_EQ(a->buffer_size_bytes, 12);
  EXPECT_EQ(b->buffer_size_bytes, -30);

  a->traffic.routed_logs = 1;
  TelemetryPayload second = TakeTelemetry("agent-1", FixedSources(&metrics, 4096));
  // The totals were reset by the first take and not touched since, so they read 0.
  EXPECT_EQ(second.metrics.traffic.routed_logs, 0u);
  ASSERT_EQ(second.pipeline_metrics.size(), 2u);
  EXPECT_EQ(second.pipeline_metrics[0].second.traffic.routed_logs, 1u);
  // The gauge 12 is still reported, because taking telemetry only reads gauges.
  EXPECT_EQ(second.pipeline_metrics[0].second.buffer_size_bytes, 12u);
}

}  // namespace
}  // namespace velkor::sync
