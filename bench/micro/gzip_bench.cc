// gzip of an upload body: the bulk body of 5,000 JSON records (50 requests of
// the 100-record workload, as a sink with "compression": "gzip" sends them),
// compressed whole. zlib and libdeflate at several levels; "bytes_ratio" is
// plain bytes over gzip bytes, "ns_per_record" the cost the uploader pays.
#include <benchmark/benchmark.h>
#include <libdeflate.h>
#include <zlib.h>

#include <random>
#include <string>

#include "common/content_coding.h"
#include "proxy/batcher/uploaders/elasticsearch_uploader.h"

namespace velkor {
namespace {

// 5,000 records are built as 50 arrays of 100, one array per request.
constexpr int kRecords = 5000;

// Records shaped like those of the compression reliability test.
const std::string& Body() {
  static const std::string body = [] {
    // A fixed seed makes the body identical on every run, so compression ratios stay comparable.
    std::mt19937 rng(7);
    auto pick = [&](std::initializer_list<const char*> options) {
      // Picks options[rng() % size]. Repeated options weight the choice, so "info" comes up about
      // three times in five.
      return *(options.begin() + rng() % options.size());
    };
    std::string data;
    for (int request = 0; request < kRecords / 100; ++request) {
      data += '[';
      for (int i = 0; i < 100; ++i) {
        // n runs from 0 to 4,999 across all requests and fills the id and the time fields. For n =
        // 125 the time part is 10:2:5.125Z, unpadded.
        int n = request * 100 + i;
        if (i) data += ", ";
        data += "{\"id\": \"rel-0000bbbb-" + std::to_string(n) +
                "\", \"timestamp\": \"2026-12-15T10:" + std::to_string(n / 60 % 60) + ":" +
                std::to_string(n % 60) + "." + std::to_string(n % 1000) + "Z\", \"level\": \"" +
                pick({"info", "info", "info", "warn", "error"}) + "\", \"service\": \"" +
                pick({"checkout", "search", "auth", "catalog"}) + "\", \"message\": \"request " +
                pick({"GET", "POST"}) + " " + pick({"/cart", "/items", "/login"}) + " took " +
                std::to_string(rng() % 900 + 1) +
                " ms\", \"http\": {\"status\": " + pick({"200", "200", "200", "404", "500"}) +
                ", \"bytes\": " + std::to_string(rng() % 90000 + 100) +
                "}, \"user_id\": " + std::to_string(rng() % 100000 + 1) + "}";
      }
      // Each request's array ends its own line.
      data += "]\n";
    }
    // Drops the last newline, so the arrays are separated by newlines but the body does not end
    // with one.
    data.pop_back();
    // The measured input is the uploader's bulk body built from these arrays, so every benchmark
    // compresses what a sink would send.
    return proxy::batcher::ElasticsearchUploader::BulkBody(data, "r");
  }();
  return body;
}

void Report(benchmark::State& state, size_t compressed) {
  state.counters["bytes_ratio"] =
      static_cast<double>(Body().size()) / static_cast<double>(compressed);
  // kIsRate divides the record count by elapsed time, and kInvert turns that rate into time per
  // record.
  state.counters["ns_per_record"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kRecords,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  // Throughput is reckoned on the uncompressed body.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Body().size()));
}

void BM_Zlib(benchmark::State& state) {
  const std::string& body = Body();
  const int level = static_cast<int>(state.range(0));
  size_t size = 0;
  for (auto _ : state) {
    z_stream z{};
    // windowBits 15 + 16 selects the gzip wrapper with a 32 KiB window. Stream setup and teardown
    // sit inside the timed loop.
    deflateInit2(&z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    // deflateBound gives a size large enough that the single Z_FINISH call below completes the
    // stream.
    std::string out(deflateBound(&z, body.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
    z.avail_in = static_cast<uInt>(body.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    // Every iteration compresses the same input, so the last size stands for all of them.
    size = z.total_out;
    deflateEnd(&z);
    benchmark::DoNotOptimize(out.data());
  }
  Report(state, size);
}
BENCHMARK(BM_Zlib)->Arg(1)->Arg(6);

void BM_Libdeflate(benchmark::State& state) {
  const std::string& body = Body();
  // Unlike the zlib case, the compressor is allocated once outside the timed loop and reused by
  // every iteration.
  libdeflate_compressor* c = libdeflate_alloc_compressor(static_cast<int>(state.range(0)));
  size_t size = 0;
  for (auto _ : state) {
    std::string out(libdeflate_gzip_compress_bound(c, body.size()), '\0');
    // Returns the compressed length. The bound-sized buffer leaves room for the whole output.
    size = libdeflate_gzip_compress(c, body.data(), body.size(), out.data(), out.size());
    benchmark::DoNotOptimize(out.data());
  }
  libdeflate_free_compressor(c);
  Report(state, size);
}
BENCHMARK(BM_Libdeflate)->Arg(1)->Arg(2)->Arg(3)->Arg(4)->Arg(6);

// What the uploaders call.
void BM_GzipCompress(benchmark::State& state) {
  const std::string& body = Body();
  size_t size = 0;
  for (auto _ : state) {
    // The helper the uploaders use, timed as a whole call on the same body.
    Result<std::string> out = GzipCompress(body);
    size = out->size();
    benchmark::DoNotOptimize(out->data());
  }
  Report(state, size);
}
BENCHMARK(BM_GzipCompress);

}  // namespace
}  // namespace velkor
