#include "proxy/metrics/metrics.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace velkor::proxy {
namespace {

TEST(MetricsTest, ConcurrentFirstAdjustmentsShareOneRecord) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 50;
  for (int round = 0; round < kRounds; ++round) {
    Metrics metrics;
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        while (!go.load()) {
        }
        metrics.AdjustPipelineBuffer("p1", t + 1);
        metrics.AdjustPipelineBuffer("p" + std::to_string(t + 2), 1);
      });
    }
    go = true;
    for (auto& th : threads) th.join();
    PipelineMetrics* record = metrics.registry.Find("p1");
    ASSERT_NE(record, nullptr);
    ASSERT_EQ(record->BufferSizeBytes.load(), kThreads * (kThreads + 1) / 2) << "round " << round;
    int ids = 0;
    metrics.registry.ForEach([&](const std::string&, PipelineMetrics&) { ++ids; });
    ASSERT_EQ(ids, kThreads + 1);
  }
}

TEST(MetricsTest, AdjustCreatesAndGoesNegative) {
  Metrics metrics;
  EXPECT_EQ(metrics.registry.Find("p1"), nullptr);
  metrics.AdjustPipelineBuffer("p1", 50);
  metrics.AdjustPipelineBuffer("p1", -80);
  EXPECT_EQ(metrics.registry.Find("p1")->BufferSizeBytes.load(), -30);
}

TEST(MetricsTest, AddFailedNeverCreatesARecord) {
  Metrics metrics;
  metrics.AddFailed("nobody");
  EXPECT_EQ(metrics.registry.Find("nobody"), nullptr);
  metrics.registry.InsertIfAbsent("p1");
  metrics.AddFailed("p1");
  EXPECT_EQ(metrics.registry.Find("p1")->FailedLogs.load(), 1u);
}

}  // namespace
}  // namespace velkor::proxy
