/*
 * Tests how Metrics creates and updates per-pipeline records in its registry. Buffer adjustments
 * create a record on first use. CountFailed counts into the totals and never creates a record.
 * Bulk inserts keep records that already exist. The concurrent tests run many rounds and hold
 * every thread at an atomic start flag, so that racing first-time creations are exercised
 * repeatedly.
 */
#include "proxy/metrics/metrics.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace velkor::proxy {
namespace {

// Eight threads all add t + 1 to "p1", so a single shared record must end at 1 + 2 + ... + 8 = 8 *
// 9 / 2 = 36. Each thread also creates its own id, "p2" through "p9".
TEST(MetricsTest, ConcurrentFirstAdjustmentsShareOneRecord) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 50;
  for (int round = 0; round < kRounds; ++round) {
    Metrics metrics;
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // The threads spin here until the flag is set, so all of them reach their first adjustment
        // together and the record creation for "p1" is contended.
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
    // A lost update, or a second record created for "p1" that took part of the adds, would leave
    // less than 36 here.
    ASSERT_EQ(record->buffer_size_bytes.load(), kThreads * (kThreads + 1) / 2) << "round " << round;
    int ids = 0;
    metrics.registry.ForEach([&](const std::string&, PipelineMetrics&) { ++ids; });
    // Nine ids are expected: "p1" plus the eight per-thread ids.
    ASSERT_EQ(ids, kThreads + 1);
  }
}

// The buffer size is signed: the first adjust creates the record with 50, and 50 - 80 gives -30
// rather than clamping or wrapping.
TEST(MetricsTest, AdjustCreatesAndGoesNegative) {
  Metrics metrics;
  EXPECT_EQ(metrics.registry.Find("p1"), nullptr);
  metrics.AdjustPipelineBuffer("p1", 50);
  metrics.AdjustPipelineBuffer("p1", -80);
  EXPECT_EQ(metrics.registry.Find("p1")->buffer_size_bytes.load(), -30);
}

// An unknown id bumps only the totals. A known id bumps both its own traffic counter and the
// totals. Neither call adds to the byte total.
TEST(MetricsTest, CountFailedCountsTotalsAndNeverCreatesARecord) {
  Metrics metrics;
  metrics.CountFailed("nobody");
  EXPECT_EQ(metrics.registry.Find("nobody"), nullptr);
  EXPECT_EQ(metrics.totals.failed_logs.load(), 1u);
  metrics.registry.InsertIfAbsent("p1");
  metrics.CountFailed("p1");
  EXPECT_EQ(metrics.registry.Find("p1")->traffic.failed_logs.load(), 1u);
  EXPECT_EQ(metrics.totals.failed_logs.load(), 2u);
  EXPECT_EQ(metrics.totals.failed_log_bytes.load(), 0u);
}

// An empty id list is a no-op. Duplicate ids and the empty-string id are each added once. The
// pointer check shows "b" keeps its original record and its value of 7. ForEach visits ids in
// sorted order, with "" first.
TEST(MetricsTest, InsertAllKeepsExistingRecordsAndAddsEachNewIdOnce) {
  Metrics metrics;
  metrics.AdjustPipelineBuffer("b", 7);
  PipelineMetrics* b = metrics.registry.Find("b");
  std::vector<std::string_view> none;
  metrics.registry.InsertAllIfAbsent(none);
  std::vector<std::string_view> ids = {"c", "b", "a", "c", ""};
  metrics.registry.InsertAllIfAbsent(ids);
  EXPECT_EQ(metrics.registry.Find("b"), b);
  EXPECT_EQ(b->buffer_size_bytes.load(), 7);
  std::vector<std::string> seen;
  metrics.registry.ForEach([&](const std::string& id, PipelineMetrics& m) {
    seen.push_back(id);
    EXPECT_EQ(m.traffic.routed_logs.load(), 0u);
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"", "a", "b", "c"}));
}

// One thread bulk-inserts 200 ids while another adjusts each id by 1. Every record must end at
// exactly 1, which fails if either path replaces a record the other one created.
TEST(MetricsTest, InsertAllRacingSingleInsertsSharesRecords) {
  for (int round = 0; round < 20; ++round) {
    Metrics metrics;
    std::vector<std::string> names;
    for (int i = 0; i < 200; ++i) names.push_back("p" + std::to_string(i));
    std::vector<std::string_view> ids(names.begin(), names.end());
    std::atomic<bool> go{false};
    std::thread bulk([&] {
      while (!go.load()) {
      }
      metrics.registry.InsertAllIfAbsent(ids);
    });
    std::thread single([&] {
      while (!go.load()) {
      }
      for (const std::string& id : names) metrics.AdjustPipelineBuffer(id, 1);
    });
    go = true;
    bulk.join();
    single.join();
    int count = 0;
    metrics.registry.ForEach([&](const std::string&, PipelineMetrics& m) {
      ++count;
      EXPECT_EQ(m.buffer_size_bytes.load(), 1);
    });
    ASSERT_EQ(count, 200) << "round " << round;
  }
}

}  // namespace
}  // namespace velkor::proxy
