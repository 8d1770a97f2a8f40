// Throughput of the JSON reader and writer on a ~10 MB array of typical log
// records, beside a bare RapidJSON reader into a null handler (the ceiling).
#include <benchmark/benchmark.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <cstdio>
#include <string>

#include "common/json.h"

namespace {

// About 300-byte records with nested objects, strings, integers and fractions.
const std::string& Input() {
  // Built once on first use. The loop stops as soon as the text reaches 10,000,000 bytes, so the
  // array ends a little past that, on a whole record.
  static const std::string text = [] {
    std::string s = "[";
    const char* levels[] = {"info", "warn", "error", "debug"};
    const char* methods[] = {"GET", "POST", "PUT", "DELETE"};
    // One formatted record fits in 640 bytes.
    char buf[640];
    for (int i = 0; s.size() < 10'000'000; ++i) {
      // snprintf returns the record's length. Every field is derived from i, and only the first
      // record has no leading comma. For i = 26 the status is 500, because 26 is a multiple of 13,
      // and duration_ms is 26.6 (26 % 250, then 26 % 10).
      int n = std::snprintf(
          buf, sizeof buf,
          R"(%s{"timestamp":"2024-05-01T12:%02d:%02d.%03dZ","level":"%s","service":"checkout",)"
          R"("message":"%s /api/v1/orders/%d completed in %d ms \"ok\"",)"
          R"("http":{"method":"%s","path":"/api/v1/orders/%d","status":%d,"duration_ms":%d.%d,)"
          R"("bytes":%d},"user":{"id":%d,"email":"user%d@example.com","ip":"10.0.%d.%d"},)"
          R"("tags":["prod","eu-west-1"],"sampled":%s,"trace_id":"%016x%016x"})",
          i == 0 ? "" : ",", i / 60 % 60, i % 60, i % 1000, levels[i % 4], methods[i % 4], i * 7,
          i % 250, methods[i % 4], i * 7, i % 13 == 0 ? 500 : 200, i % 250, i % 10,
          1000 + i % 50000, 10000 + i, 10000 + i, i % 256, i * 3 % 256, i % 2 ? "true" : "false",
          i * 2654435761u, i * 40503u);
      // Appends exactly the n bytes written, without the terminating NUL.
      s.append(buf, n);
    }
    // Closes the array, so the whole text is one JSON value.
    s += "]";
    return s;
  }();
  return text;
}

void BM_Parse(benchmark::State& state) {
  const std::string& in = Input();
  for (auto _ : state) {
    auto v = velkor::json::Parse(in);
    // A parse failure marks the run as errored with the parser's message rather than timing a
    // failing path.
    if (!v.ok()) state.SkipWithError(v.error().message.c_str());
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * in.size());
}
BENCHMARK(BM_Parse)->Unit(benchmark::kMillisecond);

// The same without freeing the tree, to separate building from destruction.
void BM_ParseWithoutFree(benchmark::State& state) {
  const std::string& in = Input();
  for (auto _ : state) {
    auto v = velkor::json::Parse(in);
    benchmark::DoNotOptimize(v);
    state.PauseTiming();
    // Assigning an empty value destroys the parsed tree while the timer is paused, so only
    // building is timed. The gap to BM_Parse is the cost of freeing.
    v = velkor::json::Value();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * in.size());
}
BENCHMARK(BM_ParseWithoutFree)->Unit(benchmark::kMillisecond);

// One record, as a single-record request body arrives: shows per-call overhead.
void BM_ParseOneRecord(benchmark::State& state) {
  const std::string& in = Input();
  // Starts just past the array's opening bracket, at the first record.
  const std::string record = in.substr(1, in.find("},{") + 1);
  for (auto _ : state) {
    auto v = velkor::json::Parse(record);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * record.size());
}
BENCHMARK(BM_ParseOneRecord);

void BM_IsValid(benchmark::State& state) {
  const std::string& in = Input();
  // Validation only, with no tree kept.
  for (auto _ : state) benchmark::DoNotOptimize(velkor::json::IsValid(in));
  state.SetBytesProcessed(int64_t(state.iterations()) * in.size());
}
BENCHMARK(BM_IsValid)->Unit(benchmark::kMillisecond);

void BM_RapidJsonNullHandler(benchmark::State& state) {
  const std::string& in = Input();
  for (auto _ : state) {
    // Stream, handler and reader are rebuilt each iteration, so every pass starts from a fresh
    // state.
    rapidjson::MemoryStream stream(in.data(), in.size());
    rapidjson::BaseReaderHandler<> handler;
    rapidjson::Reader reader;
    // The iterative parser avoids recursion, and numbers-as-strings skips number conversion. The
    // base handler ignores every event, leaving only tokenizing and validation.
    auto r = reader.Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag>(
        stream, handler);
    if (!r) state.SkipWithError("rapidjson failed");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * in.size());
}
BENCHMARK(BM_RapidJsonNullHandler)->Unit(benchmark::kMillisecond);

void BM_Write(benchmark::State& state) {
  // Parsed once, outside timing. value() expects the generated text to be valid.
  const velkor::json::Value v = velkor::json::Parse(Input()).value();
  std::string out;
  for (auto _ : state) {
    // The buffer is cleared rather than replaced, so after the first pass its capacity is reused.
    out.clear();
    velkor::json::Write(v, &out);
    benchmark::DoNotOptimize(out.data());
  }
  // The rate counts output bytes, taken from the last serialization, which is the same every
  // iteration.
  state.SetBytesProcessed(int64_t(state.iterations()) * out.size());
  // Megabytes in decimal units, to set beside the roughly 10 MB input.
  state.counters["output_MB"] = out.size() / 1e6;
}
BENCHMARK(BM_Write)->Unit(benchmark::kMillisecond);

}  // namespace
