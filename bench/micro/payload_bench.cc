// The ingest handler's record path on the end-to-end benchmark's bodies: the
// 100-record array of workload (b) through the "bench-json" pipeline (json
// parser, field mutator, PII scrubber), and 10 MiB arrays of records and of
// small numbers. The store and taps only count.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "common/json.h"
#include "proxy/engine/admission.h"
#include "proxy/engine/payload.h"
#include "proxy/processors/processors.h"

namespace velkor::proxy {
namespace {

// Marks every payload as kept and only adds up its size, so no storage cost enters the timing.
class CountingStore : public PayloadStore {
 public:
  Enqueued Enqueue(std::string_view, std::string_view, std::string_view payload) override {
    bytes += payload.size();
    return Enqueued::kKept;
  }
  size_t bytes = 0;
};

// Drops every tap record.
class NoTaps : public TapSink {
 public:
  void EnqueueTap(std::string_view, const json::Value&) override {}
};

std::string Record(int i) {
  // The message carries an e-mail address and an IP address for the scrubber to find. Only the
  // order number varies with i.
  return R"({"timestamp":"2026-03-01T12:34:56.789Z","level":"info","service":"checkout-api",)"
         R"("host":"web-07","trace_id":"4bf92f3577b34da6a3ce929d0e0e4736","user":"u-48213",)"
         R"("message":"payment accepted for order )" +
         std::to_string(88412 + i) +
         R"( by jane.doe@example.com from 203.0.113.42 in 183 ms","status":200,"duration_ms":183})";
}

std::string RecordArray(size_t records, size_t max_bytes) {
  // Stops at whichever comes first, the record count or max_bytes. The size is checked before a
  // record is added, so the body can pass max_bytes by up to one record plus the closing bracket.
  std::string s = "[";
  for (size_t i = 0; i < records && s.size() < max_bytes; ++i) {
    if (i > 0) s += ',';
    s += Record(static_cast<int>(i));
  }
  return s + "]";
}

std::shared_ptr<RoutingTable> BenchTable() {
  auto table = std::make_shared<RoutingTable>();
  Route route;
  route.id = "bench-json";
  route.parser = "json";
  route.sink_type = "http_upstream";
  // Parses a config literal and takes its object. value() expects the literal to be valid JSON.
  auto object = [](std::string_view text) { return json::Parse(text).value().AsObject(); };
  // Two processors in order: the mutator adds env and renames user to user_id, then the scrubber
  // targets e-mail and IP values.
  route.payload_processors = std::vector<PayloadProcessor>{
      {"field_mutator",
       object(R"({"actions":[{"action_type":"add","target_field":"env","new_value":"production"},)"
              R"({"action_type":"rename","target_field":"user","new_value":"user_id"}]})")},
      {"pii_scrubber", object(R"({"targets":["email","ip"]})")},
  };
  table->routes = std::vector<Route>{route};
  CompileRoutes(*table);  // as routing synchronisation builds it
  return table;
}

void RunBody(benchmark::State& state, const std::string& body, size_t records) {
  Metrics metrics;
  CountingStore store;
  NoTaps taps;
  PayloadHandler handler(metrics, store, taps);
  AdmittedRequest admitted;
  admitted.table = BenchTable();
  // Points into the table that admitted.table owns, so it stays valid as long as admitted does.
  admitted.route = &admitted.table->routes->front();
  std::string copy;
  for (auto _ : state) {
    // The copy is made inside timing, so every Handle call starts from the original bytes, and the
    // copy's cost is part of each measurement.
    copy = body;
    ServerResponse response = handler.Handle(admitted, "/logs/json", copy);
    benchmark::DoNotOptimize(response);
  }
  // Items are records handled.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * records));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

void BM_HundredRecordArray(benchmark::State& state) {
  static const std::string body = RecordArray(100, SIZE_MAX);
  RunBody(state, body, 100);
}
BENCHMARK(BM_HundredRecordArray);

void BM_TenMiBRecordArray(benchmark::State& state) {
  // (10 << 20) - 400 is 10,485,360 bytes. The final record appended past that limit, plus the
  // bracket, brings the body close to 10 MiB.
  static const std::string body = RecordArray(SIZE_MAX, (10 << 20) - 400);
  // Each Record contains exactly one '{', so counting braces counts records.
  static const size_t records = [] {
    size_t n = 0;
    for (char c : body) n += c == '{';
    return n;
  }();
  RunBody(state, body, records);
}
BENCHMARK(BM_TenMiBRecordArray)->Unit(benchmark::kMillisecond);

void BM_TenMiBNumberArray(benchmark::State& state) {
  static const std::string body = [] {
    std::string s = "[";
    // Values run 0 to 999, at most four bytes each with the comma. Stopping 8 bytes short of 10
    // MiB therefore keeps the finished body, bracket included, under 10 MiB.
    for (int i = 0; s.size() < (10 << 20) - 8; ++i) {
      if (i > 0) s += ',';
      s += std::to_string(i % 1000);
    }
    return s + "]";
  }();
  // Zero records, so this body is reported in bytes only.
  RunBody(state, body, 0);
}
BENCHMARK(BM_TenMiBNumberArray)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velkor::proxy
