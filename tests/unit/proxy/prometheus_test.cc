#include "proxy/metrics/prometheus.h"

#include <gtest/gtest.h>

#include "sync/telemetry.h"

namespace velkor::proxy {
namespace {

// The value of the sample line that starts with `series` + " ", or -1.
double SampleValue(const std::string& page, const std::string& series) {
  const std::string prefix = series + " ";
  size_t at = 0;
  while (at < page.size()) {
    size_t end = page.find('\n', at);
    std::string_view line(page.data() + at, (end == std::string::npos ? page.size() : end) - at);
    if (line.substr(0, prefix.size()) == prefix)
      return std::stod(std::string(line.substr(prefix.size())));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return -1;
}

sync::TelemetrySources Sources(Metrics* metrics) {
  sync::TelemetrySources s;
  s.counters = metrics;
  return s;
}

TEST(PrometheusTest, CountersSurviveTheHeartbeatsResets) {
  Metrics metrics;
  PipelineMetrics* p = metrics.registry.InsertIfAbsent("p1");
  p->traffic.routed_logs += 3;
  p->traffic.routed_log_bytes += 300;
  metrics.totals.failed_logs += 2;
  ExpositionInput input{.version = "1.2.3", .pipeline_ids = {"p1"}};

  std::string page = RenderPrometheus(metrics, input);
  EXPECT_EQ(SampleValue(page, R"(velkor_pipeline_routed_logs_total{pipeline_id="p1"})"), 3);

  sync::TelemetryPayload taken = sync::TakeTelemetry("a", Sources(&metrics));
  ASSERT_EQ(taken.pipeline_metrics.size(), 1u);
  EXPECT_EQ(taken.pipeline_metrics[0].second.traffic.routed_logs,
            3u);  // the heartbeat still resets
  EXPECT_EQ(p->traffic.routed_logs.load(), 0u);
  p->traffic.routed_logs += 2;
  metrics.totals.failed_logs += 1;

  page = RenderPrometheus(metrics, input);
  EXPECT_EQ(SampleValue(page, R"(velkor_pipeline_routed_logs_total{pipeline_id="p1"})"), 5);
  EXPECT_EQ(SampleValue(page, R"(velkor_pipeline_routed_log_bytes_total{pipeline_id="p1"})"), 300);
  EXPECT_EQ(SampleValue(page, "velkor_failed_logs_total"), 3);
  EXPECT_EQ(SampleValue(page, R"(velkor_build_info{version="1.2.3"})"), 1);
  // The next heartbeat reports only what came since the previous one.
  EXPECT_EQ(
      sync::TakeTelemetry("a", Sources(&metrics)).pipeline_metrics[0].second.traffic.routed_logs,
      2u);
}

TEST(PrometheusTest, PipelinesComeFromTheRoutingTableOnly) {
  Metrics metrics;
  metrics.registry.InsertIfAbsent("gone")->traffic.routed_logs += 1;  // left the table
  metrics.AdjustPipelineBuffer("listed", 42);
  ExpositionInput input{.version = "v", .pipeline_ids = {"listed", "new", "listed"}};
  std::string page = RenderPrometheus(metrics, input);
  EXPECT_EQ(page.find("gone"), std::string::npos);
  EXPECT_EQ(SampleValue(page, R"(velkor_pipeline_buffered_bytes{pipeline_id="listed"})"), 42);
  // In the table but never counted: zeros, not absent.
  EXPECT_EQ(SampleValue(page, R"(velkor_pipeline_routed_logs_total{pipeline_id="new"})"), 0);
  size_t first = page.find(R"(velkor_pipeline_routed_logs_total{pipeline_id="listed"})");
  EXPECT_EQ(page.find(R"(velkor_pipeline_routed_logs_total{pipeline_id="listed"})", first + 1),
            std::string::npos);
}

TEST(PrometheusTest, LabelValuesAreEscapedAndValidUtf8) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain-id_1", "plain-id_1"},
      {"a\"b\\c\nd", "a\\\"b\\\\c\\nd"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"x\xFFy", "x\xEF\xBF\xBDy"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong "/"
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
      {"cut\xE2\x82", "cut\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) EXPECT_EQ(EscapeLabelValue(c.in), c.out) << c.in;
}

TEST(PrometheusTest, DeliveriesByStatusClassAndLatencyBuckets) {
  Metrics metrics;
  struct Delivery {
    const char* type;
    long status;
    uint64_t micros;
  } deliveries[] = {
      {"http_upstream", 200, 3'000},
      {"http_upstream", 204, 40'000},
      {"http_upstream", 404, 1'000},
      {"http_upstream", 503, 100'000'000},
      {"http_upstream", 0, 30'000'000},
      {"webhook", 302, 10'000},
      {"blackhole", 200, 1},  // not an HTTP destination: not counted
  };
  for (const Delivery& d : deliveries) metrics.delivery.RecordDelivery(d.type, d.status, d.micros);
  metrics.delivery.RecordUpload("aws_s3", true, 250'000);
  metrics.delivery.RecordUpload("aws_s3", false, std::nullopt);
  std::string page = RenderPrometheus(metrics, {});

  auto deliveries_of = [&](const char* type, const char* status_class) {
    return SampleValue(page, std::string("velkor_deliveries_total{destination_type=\"") + type +
                                 "\",status_class=\"" + status_class + "\"}");
  };
  EXPECT_EQ(deliveries_of("http_upstream", "2xx"), 2);
  EXPECT_EQ(deliveries_of("http_upstream", "4xx"), 1);
  EXPECT_EQ(deliveries_of("http_upstream", "5xx"), 1);
  EXPECT_EQ(deliveries_of("http_upstream", "error"), 1);
  EXPECT_EQ(deliveries_of("webhook", "3xx"), 1);
  EXPECT_EQ(deliveries_of("webhook", "2xx"), 0);
  EXPECT_EQ(page.find("blackhole"), std::string::npos);

  auto bucket = [&](const char* le) {
    return SampleValue(page, std::string("velkor_delivery_duration_seconds_bucket{destination_"
                                         "type=\"http_upstream\",le=\"") +
                                 le + "\"}");
  };
  EXPECT_EQ(bucket("0.001"), -1);  // not a bound
  EXPECT_EQ(bucket("0.005"), 2);   // 1 ms and 3 ms
  EXPECT_EQ(bucket("0.05"), 3);
  EXPECT_EQ(bucket("30"), 4);  // exactly on the bound counts in it
  EXPECT_EQ(bucket("+Inf"), 5);
  EXPECT_EQ(
      SampleValue(page,
                  R"(velkor_delivery_duration_seconds_count{destination_type="http_upstream"})"),
      5);
  EXPECT_DOUBLE_EQ(
      SampleValue(page,
                  R"(velkor_delivery_duration_seconds_sum{destination_type="http_upstream"})"),
      130.044);

  EXPECT_EQ(SampleValue(page, R"(velkor_batch_uploads_total{sink_type="aws_s3",result="success"})"),
            1);
  EXPECT_EQ(SampleValue(page, R"(velkor_batch_uploads_total{sink_type="aws_s3",result="failure"})"),
            1);
  EXPECT_EQ(SampleValue(page, R"(velkor_batch_upload_duration_seconds_count{sink_type="aws_s3"})"),
            1);
}

}  // namespace
}  // namespace velkor::proxy
