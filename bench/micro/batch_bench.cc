// One batch sweep over a backlog of 100,000 pending entries (300-byte payloads,
// 10 routes): when nothing is due, and when everything is due and the
// destination accepts at once. The bare store walk is the floor to compare with.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>
#include <filesystem>

#include "common/log.h"
#include "proxy/batcher/batch_sweeper.h"

namespace velkor::proxy::batcher {
namespace {

// 100,000 entries of 300 bytes make 30,000,000 payload bytes per sweep, the figure each benchmark
// below reports per iteration.
constexpr int kEntries = 100'000;
constexpr int kRoutes = 10;
constexpr size_t kPayloadBytes = 300;
// Fixed wall time in nanoseconds. The fake clock and every key timestamp are measured from it, so
// entry ages do not depend on when the run happens.
constexpr int64_t kNow = 1741944413'000'000'000;

// Hands out an uploader that reports success for every upload without sending anything, so a due
// sweep measures its own work and not a destination's. Route name and sink config are ignored.
class AcceptAll : public UploaderFactory {
 public:
  Result<std::unique_ptr<uploader>> Build(std::string_view, const json::Object&) override {
    return std::unique_ptr<uploader>(new Accept());
  }

 private:
  struct Accept : uploader {
    Status Upload(Deadline, std::string_view, const std::string&) override { return Status::Ok(); }
  };
};

class Backlog {
 public:
  Backlog() {
    // Log output goes to a no-op for the backlog's lifetime, and the destructor removes the
    // capture again.
    SetLogCaptureForTesting([](std::string_view) {});
    char tmpl[] = "/tmp/velkor-batch-bench-XXXXXX";
    // mkdtemp replaces the trailing XXXXXX in tmpl in place, and dir_ keeps a copy of the
    // resulting path.
    dir_ = ::mkdtemp(tmpl);
    store_ = std::move(wal::Store::Open(dir_).value());
    auto table = std::make_shared<RoutingTable>();
    // Routes is engaged empty so the loop can append to it.
    table->Routes.emplace();
    for (int r = 0; r < kRoutes; ++r) {
      Route route;
      // IDs route-0 to route-9 and this sink type match the route and sink fields that Fill writes
      // into its keys.
      route.ID = "route-" + std::to_string(r);
      route.SinkType = "datadog";
      route.SinkConfig = json::Object();
      table->Routes->push_back(route);
    }
    // The finished table is published to the shared config that the sweeper reads.
    routing_.Store(table);
  }
  ~Backlog() {
    SetLogCaptureForTesting(nullptr);
    // The store is closed before its directory is deleted, so no open store is left on removed
    // files.
    store_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Entries written `age_seconds` before kNow.
  void Fill(int64_t age_seconds) {
    std::string payload(kPayloadBytes, 'x');
    // The payload is 298 'x' characters between braces, still exactly 300 bytes.
    payload.front() = '{';
    payload.back() = '}';
    for (int i = 0; i < kEntries; ++i) {
      char key[128];
      // Key fields are route, sink type, write time in nanoseconds and an 8-digit hex index. For
      // example, i = 12 with age 0 gives route-2, time kNow + 12 and suffix 0000000c. Adding i
      // keeps every timestamp distinct, and keys depend only on i and age, so a second Fill with
      // the same age writes the same 100,000 keys again.
      std::snprintf(key, sizeof key, "batch:route-%d:datadog:%lld:%08x", i % kRoutes,
                    static_cast<long long>(kNow - age_seconds * 1'000'000'000 + i), i);
      // Any failed write aborts the run, since a partial backlog would skew every measurement.
      if (!store_->Put(key, payload).ok()) std::abort();
    }
  }

  wal::Store* store() { return store_.get(); }
  ThreadSafeConfig& routing() { return routing_; }

 private:
  std::string dir_;
  std::unique_ptr<wal::Store> store_;
  ThreadSafeConfig routing_;
};

void ReportPeakRss(benchmark::State& state) {
  rusage usage{};
  // On Linux ru_maxrss is in kilobytes, so dividing by 1024 gives megabytes. It is the process's
  // peak so far, including earlier benchmarks in the same run.
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_MB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_StoreWalkOnly(benchmark::State& state) {
  Backlog backlog;
  backlog.Fill(0);
  for (auto _ : state) {
    size_t bytes = 0;
    Status walked =
        backlog.store()->IteratePrefix("batch:", [&](std::string_view k, std::string_view v) {
          // Keys and values are both summed so the walk touches every byte. The rate reported
          // below counts payload bytes only, as the sweep benchmarks do.
          bytes += k.size() + v.size();
          return true;
        });
    if (!walked.ok()) std::abort();
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(state.iterations() * kEntries * static_cast<int64_t>(kPayloadBytes));
  ReportPeakRss(state);
}

void BM_SweepNothingDue(benchmark::State& state) {
  Backlog backlog;
  backlog.Fill(0);
  // The clock is fixed at kNow and zero-age entries are stamped at kNow, so no entry has aged when
  // the sweeper looks at it.
  FakeClock clock(kNow);
  Metrics metrics;
  AcceptAll uploaders;
  // The store is handed over through a callback that returns the backlog's store pointer each time
  // it is called.
  BatchSweeper sweeper([&] { return backlog.store(); }, backlog.routing(), metrics, uploaders,
                       clock);
  // The clock never advances, so every iteration sweeps the same backlog at the same instant.
  for (auto _ : state) sweeper.SweepBatches();
  state.SetBytesProcessed(state.iterations() * kEntries * static_cast<int64_t>(kPayloadBytes));
  ReportPeakRss(state);
}

void BM_SweepAllDueInstantUpload(benchmark::State& state) {
  // No Fill here: the loop refills the backlog before each sweep.
  Backlog backlog;
  FakeClock clock(kNow);
  Metrics metrics;
  AcceptAll uploaders;
  BatchSweeper sweeper([&] { return backlog.store(); }, backlog.routing(), metrics, uploaders,
                       clock);
  for (auto _ : state) {
    // Refilling runs with the timer paused, so each timed span is only the sweep over 100,000
    // entries stamped 120 seconds before the fixed clock.
    state.PauseTiming();
    backlog.Fill(120);
    state.ResumeTiming();
    sweeper.SweepBatches();
  }
  state.SetBytesProcessed(state.iterations() * kEntries * static_cast<int64_t>(kPayloadBytes));
  ReportPeakRss(state);
}

// Fixed iteration counts. The all-due case runs five sweeps, each preceded by its untimed
// 100,000-entry refill.
BENCHMARK(BM_StoreWalkOnly)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_SweepNothingDue)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_SweepAllDueInstantUpload)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace velkor::proxy::batcher
