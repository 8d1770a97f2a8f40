// Write-ahead log throughput: Enqueue from 2 threads against a bare LevelDB put
// loop in the same run, the cost of claiming a key for delivery, and (when
// VELKOR_BENCH_SINK_URL names a fast loopback sink, see bench/wal_forward.sh)
// entries per second delivered by the 50 HTTP workers.
#include <benchmark/benchmark.h>
#include <leveldb/db.h>
#include <stdlib.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "common/clock.h"
#include "common/log.h"
#include "proxy/metrics/metrics.h"
#include "proxy/state/routing_table.h"
#include "proxy/wal/inflight_keys.h"
#include "proxy/wal/wal.h"
#include "proxy/wal/wal_key.h"

namespace velkor::proxy::wal {
namespace {

std::string TempDir() {
  char templ[] = "/tmp/wal_bench_XXXXXX";
  if (!::mkdtemp(templ)) std::abort();
  return templ;
}

void Quiet() {
  SetLogCaptureForTesting([](std::string_view) {});
}

// --- bare LevelDB: the ceiling for Enqueue ---------------------------------

struct BareDb {
  std::string dir = TempDir();
  leveldb::DB* db = nullptr;
  BareDb() {
    leveldb::Options options;
    options.create_if_missing = true;
    if (!leveldb::DB::Open(options, dir, &db).ok()) std::abort();
  }
  ~BareDb() {
    delete db;
    std::filesystem::remove_all(dir);
  }
};
BareDb* bare;

void BM_LevelDbPut(benchmark::State& state) {
  if (state.thread_index() == 0) bare = new BareDb();
  const std::string value(static_cast<size_t>(state.range(0)), 'x');
  // Keys of the log's shape and order (write time first), so that LevelDB's
  // compactions see the same pattern; the suffix is a plain counter.
  const SystemClock& clock = SystemClock::Instance();
  uint32_t n = static_cast<uint32_t>(state.thread_index()) << 28;
  for (auto _ : state) {
    char suffix[9];
    std::snprintf(suffix, sizeof suffix, "%08x", n++);
    std::string key = MakeKey("route-1", "aws_s3", clock.WallNanos(), std::string_view(suffix, 8));
    if (!bare->db->Put(leveldb::WriteOptions(), key, value).ok()) std::abort();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
  if (state.thread_index() == 0) {
    delete bare;
    bare = nullptr;
  }
}
BENCHMARK(BM_LevelDbPut)->Arg(300)->Arg(10240)->Threads(2)->UseRealTime()->MinTime(3);

// --- Enqueue ---------------------------------------------------------------

struct WalUnderTest {
  std::string dir = TempDir();
  ThreadSafeConfig routing;
  Metrics metrics;
  std::unique_ptr<Wal> wal;
  explicit WalUnderTest(WalOptions options) {
    Quiet();
    wal = std::make_unique<Wal>(routing, metrics, SystemClock::Instance(), options);
    if (!wal->Init(dir).ok()) std::abort();
  }
  ~WalUnderTest() {
    wal.reset();
    std::filesystem::remove_all(dir);
    SetLogCaptureForTesting(nullptr);
  }
};
WalUnderTest* under_test;

// Batch-mode entries: stored and gauged, nothing is queued or delivered.
void BM_Enqueue(benchmark::State& state) {
  if (state.thread_index() == 0) {
    WalOptions options;
    options.http_workers = 0;
    under_test = new WalUnderTest(options);
  }
  const std::string payload(static_cast<size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    if (under_test->wal->Enqueue("route-1", "aws_s3", payload) != Enqueued::kKept) std::abort();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
  if (state.thread_index() == 0) {
    delete under_test;
    under_test = nullptr;
  }
}
BENCHMARK(BM_Enqueue)->Arg(300)->Arg(10240)->Threads(2)->UseRealTime()->MinTime(3);

// What an "http" Enqueue adds for the claim on its key: one claim now, one
// release when the worker is done.
InFlightKeys* claims;
void BM_ClaimRelease(benchmark::State& state) {
  if (state.thread_index() == 0) claims = new InFlightKeys();
  std::string key =
      "http:route-1:webhook:1700000000000000000:t" + std::to_string(state.thread_index()) + "-";
  const size_t stem = key.size();
  uint64_t n = 0;
  for (auto _ : state) {
    key.resize(stem);
    char digits[24];
    key.append(digits, std::to_chars(digits, digits + sizeof digits, n++).ptr);
    benchmark::DoNotOptimize(claims->Claim(key));
    claims->Release(key);
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    delete claims;
    claims = nullptr;
  }
}
BENCHMARK(BM_ClaimRelease)->Threads(2)->UseRealTime();

// --- forwarding ------------------------------------------------------------

// Entries per second from Enqueue to deletion after a 2xx, 50 workers.
void BM_Forward(benchmark::State& state) {
  const char* url = std::getenv("VELKOR_BENCH_SINK_URL");
  if (!url || !*url) {
    state.SkipWithError("VELKOR_BENCH_SINK_URL not set (run bench/wal_forward.sh)");
    return;
  }
  WalUnderTest t{WalOptions{}};
  auto table = std::make_shared<RoutingTable>();
  Route route;
  route.id = "route-1";
  route.sink_type = "http_upstream";
  route.sink_config.emplace();
  route.sink_config->Set("endpointUrl", std::string(url));
  table->routes.emplace({std::move(route)});
  t.routing.Store(std::move(table));

  const std::string payload(static_cast<size_t>(state.range(0)), 'x');
  const int64_t per_round = state.range(1);
  PipelineMetrics* gauge = nullptr;
  for (auto _ : state) {
    // The queue holds 50,000: stay below it so that every entry goes out
    // from its write-time offer.
    for (int64_t i = 0; i < per_round; ++i) {
      if (t.wal->Enqueue("route-1", "http_upstream", payload) != Enqueued::kKept) std::abort();
    }
    if (!gauge) gauge = t.metrics.registry.Find("route-1");
    while (gauge->buffer_size_bytes.load() != 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  state.SetItemsProcessed(state.iterations() * per_round);
  state.SetBytesProcessed(state.iterations() * per_round * state.range(0));
}
BENCHMARK(BM_Forward)
    ->Args({300, 20000})
    ->UseRealTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velkor::proxy::wal
