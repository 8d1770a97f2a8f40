/*
 * Renders the metrics as Prometheus text exposition. Each family gets a HELP and a TYPE line,
 * followed by its samples. Label values pass through EscapeLabelValue, which escapes backslash,
 * quote and newline and replaces each byte that does not start a valid UTF-8 sequence. Traffic
 * counts are read through Metrics::Monotonic, so they never go down even though the heartbeat
 * resets the live counters. The pipelines shown are the caller's ids, sorted and without repeats,
 * with zeros for an id that has no record.
 */
#include "proxy/metrics/prometheus.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace velkor::proxy {
namespace {

// Length of the valid UTF-8 sequence at the start of `s`, or 0.
size_t ValidSequenceLength(std::string_view s) {
  // s must not be empty, since the lead byte is read unchecked.
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(0);
  // Leads 0x80 to 0xC1 (continuation bytes and the overlong C0 and C1) and anything above 0xF4
  // fall through to the final else and are rejected.
  if (lead < 0x80) return 1;
  size_t length;
  unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  // The size check comes before byte(1) is read, so a sequence cut off at the end is rejected
  // rather than read past. For example, a lone 0xC3 as the last byte gives 0.
  if (s.size() < length || byte(1) < low || byte(1) > high) return 0;
  // The bytes after the second must each be continuation bytes, of the form 10xxxxxx.
  for (size_t i = 2; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
  }
  return length;
}

void AppendUnsigned(std::string& out, uint64_t value) {
  // 24 chars hold the 20 digits of the largest uint64_t.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, end);
}

void AppendSigned(std::string& out, int64_t value) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, end);
}

// to_chars without a format writes the shortest form that reads back to the same double, so bounds
// such as 1 and 2.5 print as "1" and "2.5".
void AppendDouble(std::string& out, double value) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, end);
}

// Appends to the caller's string. Each Family call must come before that family's samples, because
// the format groups samples under their HELP and TYPE lines.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void Family(std::string_view name, std::string_view type, std::string_view help) {
    out_.append("# HELP ").append(name).append(" ").append(help).append("\n");
    out_.append("# TYPE ").append(name).append(" ").append(type).append("\n");
  }

  // name{labels} — `labels` is already formatted ("a=\"b\",c=\"d\"") or empty.
  void Sample(std::string_view name, std::string_view labels, uint64_t value) {
    Start(name, labels);
    AppendUnsigned(out_, value);
    out_.push_back('\n');
  }
  void SampleSigned(std::string_view name, std::string_view labels, int64_t value) {
    Start(name, labels);
    AppendSigned(out_, value);
    out_.push_back('\n');
  }
  void SampleDouble(std::string_view name, std::string_view labels, double value) {
    Start(name, labels);
    AppendDouble(out_, value);
    out_.push_back('\n');
  }

  // Given labels `destination_type="webhook"`, the first bucket is written as
  // `_bucket{destination_type="webhook",le="0.005"}`. Without labels, le stands alone. The +Inf
  // bucket and _count both carry reading.count.
  void Histogram(std::string_view name, const std::string& labels,
                 const LatencyHistogram::Reading& reading) {
    const std::string prefix = labels.empty() ? std::string() : labels + ",";
    const std::string bucket = std::string(name) + "_bucket";
    for (size_t i = 0; i < kLatencyBounds.size(); ++i) {
      std::string le = prefix + "le=\"";
      AppendDouble(le, kLatencyBounds[i]);
      le.push_back('"');
      Sample(bucket, le, reading.cumulative[i]);
    }
    Sample(bucket, prefix + "le=\"+Inf\"", reading.count);
    SampleDouble(std::string(name) + "_sum", labels, reading.sum_seconds);
    Sample(std::string(name) + "_count", labels, reading.count);
  }

 private:
  void Start(std::string_view name, std::string_view labels) {
    out_.append(name);
    if (!labels.empty()) out_.append("{").append(labels).append("}");
    out_.push_back(' ');
  }

  std::string& out_;
};

// Only the value is escaped; the name is written as given.
std::string Label(std::string_view name, std::string_view value) {
  return std::string(name) + "=\"" + EscapeLabelValue(value) + "\"";
}

struct TrafficFamily {
  std::string_view suffix;
  std::string_view help;
  TrafficCount field;
};

// This table sets the family order in the output, and both the whole-agent loop and the
// per-pipeline loop walk it.
constexpr TrafficFamily kTrafficFamilies[] = {
    {"routed_logs_total", "Requests routed to a pipeline and stored.", &TrafficCounts::routed_logs},
    {"routed_log_bytes_total", "Body bytes of the routed requests.",
     &TrafficCounts::routed_log_bytes},
    {"filtered_logs_total", "Records dropped by filter or sampling processors.",
     &TrafficCounts::filtered_logs},
    {"filtered_log_bytes_total", "Bytes of the dropped records.",
     &TrafficCounts::filtered_log_bytes},
    {"failed_logs_total",
     "Requests refused or not stored, and entries a destination refused for good.",
     &TrafficCounts::failed_logs},
    {"failed_log_bytes_total", "Bytes of the failed requests.", &TrafficCounts::failed_log_bytes},
};

}  // namespace

std::string EscapeLabelValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  // Valid multi-byte sequences are copied whole. Only single bytes are checked for the three
  // escaped characters.
  while (!value.empty()) {
    size_t length = ValidSequenceLength(value);
    if (length == 0) {
      // The loop skips only the one bad byte, so the next byte is tried as a new lead.
      out.append("\xEF\xBF\xBD");
      value.remove_prefix(1);
      continue;
    }
    if (length == 1) {
      char c = value[0];
      if (c == '\\') {
        out.append("\\\\");
      } else if (c == '"') {
        out.append("\\\"");
      } else if (c == '\n') {
        out.append("\\n");
      } else {
        out.push_back(c);
      }
    } else {
      out.append(value.substr(0, length));
    }
    value.remove_prefix(length);
  }
  return out;
}

std::string RenderPrometheus(Metrics& metrics, const ExpositionInput& input) {
  std::string out;
  // This only pre-sizes the string, by a rough per-pipeline estimate; the output may grow past it.
  out.reserve(4096 + input.pipeline_ids.size() * 1024);
  Writer w(out);

  w.Family("velkor_build_info", "gauge", "Always 1; the version is in the label.");
  w.Sample("velkor_build_info", Label("version", input.version), 1);

  const TrafficCounts totals = metrics.Monotonic(metrics.totals);
  for (const TrafficFamily& f : kTrafficFamilies) {
    const std::string name = "velkor_" + std::string(f.suffix);
    w.Family(name, "counter", std::string(f.help) + " Whole agent, since start.");
    w.Sample(name, "", totals.*(f.field));
  }

  // Sorted and without repeats, whatever order the table holds them in.
  std::vector<std::string> ids = input.pipeline_ids;
  // sort and then unique drop repeated ids, which unique removes only when they are adjacent. The
  // result is in ascending byte order.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::vector<std::pair<std::string, TrafficCounts>> pipelines;
  std::vector<int64_t> buffered;
  pipelines.reserve(ids.size());
  for (const std::string& id : ids) {
    // Find never creates a record, so rendering adds no pipelines to the registry.
    const PipelineMetrics* record = metrics.registry.Find(id);
    pipelines.emplace_back(Label("pipeline_id", id),
                           record ? metrics.Monotonic(record->traffic) : TrafficCounts{});
    int64_t bytes = record ? record->buffer_size_bytes.load(std::memory_order_relaxed) : 0;
    // The buffer gauge is a running sum of signed deltas. A negative sum is shown as 0.
    buffered.push_back(std::max<int64_t>(bytes, 0));
  }
  // Each family's samples must follow its own HELP and TYPE. The counts were therefore read once
  // per pipeline above and reused here for all six families.
  for (const TrafficFamily& f : kTrafficFamilies) {
    const std::string name = "velkor_pipeline_" + std::string(f.suffix);
    w.Family(name, "counter", std::string(f.help) + " Per pipeline, since start.");
    for (const auto& [labels, counts] : pipelines) w.Sample(name, labels, counts.*(f.field));
  }
  w.Family("velkor_pipeline_buffered_bytes", "gauge",
           "Payload bytes of the pipeline held in the write-ahead log for delivery.");
  for (size_t i = 0; i < pipelines.size(); ++i) {
    w.SampleSigned("velkor_pipeline_buffered_bytes", pipelines[i].first, buffered[i]);
  }

  w.Family("velkor_wal_disk_bytes", "gauge", "Bytes the write-ahead log's files occupy.");
  w.Sample("velkor_wal_disk_bytes", "", input.wal_disk_bytes);
  w.Family("velkor_delivery_queue_depth", "gauge", "Entries waiting in the HTTP delivery queue.");
  w.Sample("velkor_delivery_queue_depth", "", input.queue_depth);
  w.Family("velkor_delivery_in_flight", "gauge", "Entries being sent by the HTTP workers.");
  w.Sample("velkor_delivery_in_flight", "", input.in_flight);

  DeliveryMetrics& d = metrics.delivery;
  w.Family("velkor_deliveries_total", "counter",
           "HTTP deliveries by destination type and answer status class (error: no answer).");
  // Every combination is written, even when zero: 2 types × 6 classes gives 12 samples.
  for (size_t t = 0; t < kHttpDestinationTypes.size(); ++t) {
    for (size_t c = 0; c < kStatusClasses.size(); ++c) {
      w.Sample("velkor_deliveries_total",
               Label("destination_type", kHttpDestinationTypes[t]) + "," +
                   Label("status_class", kStatusClasses[c]),
               d.results[t][c].load(std::memory_order_relaxed));
    }
  }
  // One HELP and TYPE pair covers the histograms of all destination types.
  w.Family("velkor_delivery_duration_seconds", "histogram",
           "Time from sending an HTTP delivery to its answer or failure.");
  for (size_t t = 0; t < kHttpDestinationTypes.size(); ++t) {
    w.Histogram("velkor_delivery_duration_seconds",
                Label("destination_type", kHttpDestinationTypes[t]), d.latency[t].Read());
  }

  w.Family("velkor_batch_uploads_total", "counter", "Batch uploads by sink type and result.");
  for (size_t t = 0; t < kBatchSinkTypes.size(); ++t) {
    for (size_t r = 0; r < kUploadResults.size(); ++r) {
      w.Sample("velkor_batch_uploads_total",
               Label("sink_type", kBatchSinkTypes[t]) + "," + Label("result", kUploadResults[r]),
               d.uploads[t][r].load(std::memory_order_relaxed));
    }
  }
  w.Family("velkor_batch_upload_duration_seconds", "histogram",
           "Time one batch upload took, successful or not.");
  for (size_t t = 0; t < kBatchSinkTypes.size(); ++t) {
    w.Histogram("velkor_batch_upload_duration_seconds", Label("sink_type", kBatchSinkTypes[t]),
                d.upload_latency[t].Read());
  }

  HeartbeatMetrics& h = metrics.heartbeat;
  w.Family("velkor_heartbeats_total", "counter",
           "Heartbeats by result (success: the answer replaced the routing table).");
  w.Sample("velkor_heartbeats_total", Label("result", "success"),
           h.successes.load(std::memory_order_relaxed));
  w.Sample("velkor_heartbeats_total", Label("result", "failure"),
           h.failures.load(std::memory_order_relaxed));
  w.Family("velkor_last_successful_sync_timestamp_seconds", "gauge",
           "Unix time of the last heartbeat that replaced the routing table; 0 before the first.");
  // Nanoseconds are divided by 1e9 to give seconds. The stored 0 before the first success shows as
  // 0.
  w.SampleDouble(
      "velkor_last_successful_sync_timestamp_seconds", "",
      static_cast<double>(h.last_success_unix_nanos.load(std::memory_order_relaxed)) / 1e9);
  return out;
}

}  // namespace velkor::proxy
