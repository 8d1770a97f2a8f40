/*
 * Gives WAL tests a Wal over a fresh temporary directory, with a fake wall clock, metrics and
 * routing table that the fixture owns and passes in by reference. A test calls SetRoutes and
 * StartWal, drives traffic or the clock, then looks into the store with Keys and into the metrics
 * with Gauge and Failed. TearDown destroys the Wal before it deletes the directory. Gate lets a
 * test hold other threads at a point until it releases them all at once.
 */
#pragma once
// A Wal in a temporary directory with a fake wall clock and short intervals,
// plus helpers to install routes and look into the store.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/value.h"
#include "proxy/metrics/metrics.h"
#include "proxy/state/routing_table.h"
#include "proxy/wal/wal.h"

namespace velkor::proxy::wal {

// Blocks callers until opened.
class Gate {
 public:
  void Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    // The predicate is checked again on each wakeup, so a spurious wakeup does not release a
    // caller; once opened, later Wait calls return at once.
    cv_.wait(lock, [&] { return open_; });
  }
  void Open() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      // open_ is set while holding the lock, so a waiter between checking the predicate and
      // blocking cannot miss the notify.
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

inline json::Object Endpoint(const std::string& url, const std::string& authorization = "") {
  json::Object config;
  config.Set("endpointUrl", url);
  // An empty authorization leaves the key out of the config rather than setting it to an empty
  // value.
  if (!authorization.empty()) config.Set("authorizationHeader", authorization);
  return config;
}

inline Route MakeRoute(std::string id, std::string sink_type, std::optional<json::Object> config,
                       std::string secondary_type = "",
                       std::optional<json::Object> secondary_config = std::nullopt) {
  Route route;
  route.id = std::move(id);
  route.sink_type = std::move(sink_type);
  route.sink_config = std::move(config);
  route.secondary_sink_type = std::move(secondary_type);
  route.secondary_sink_config = std::move(secondary_config);
  return route;
}

class WalFixture : public ::testing::Test {
 protected:
  static constexpr int64_t kSecond = 1'000'000'000;

  void SetUp() override {
    char templ[] = "/tmp/wal_test_XXXXXX";
    ASSERT_NE(::mkdtemp(templ), nullptr);
    dir_ = templ;
  }
  void TearDown() override {
    // The Wal goes first so it stops using the directory before it is removed. The error_code
    // overload keeps a failed removal from throwing in TearDown.
    wal_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  static WalOptions FastOptions() {
    WalOptions options;
    options.queue_capacity = 1000;
    options.http_workers = 4;
    options.sweeper_first_delay = std::chrono::milliseconds(10);
    options.sweeper_period = std::chrono::milliseconds(10);
    options.http_timeout = std::chrono::milliseconds(5000);
    return options;
  }

  Wal& StartWal(WalOptions options = FastOptions()) {
    wal_ = std::make_unique<Wal>(routing_, metrics_, clock_, options);
    // A failed Init is recorded but does not stop the test, and the Wal is still returned.
    Status error = wal_->Init(dir_);
    EXPECT_TRUE(error.ok()) << error.message();
    return *wal_;
  }

  void SetRoutes(std::vector<Route> routes) {
    auto table = std::make_shared<RoutingTable>();
    table->routes = std::move(routes);
    routing_.Store(std::move(table));
  }

  // Keys in the store with the given prefix, in key order.
  std::vector<std::string> Keys(std::string_view prefix = "") {
    // The scan's status is discarded, so a failed scan returns whatever keys it had collected.
    std::vector<std::string> keys;
    (void)wal_->store()->IteratePrefix(prefix, [&](std::string_view key, std::string_view) {
      keys.emplace_back(key);
      return true;
    });
    return keys;
  }

  int64_t Gauge(std::string_view id) {
    PipelineMetrics* m = metrics_.registry.Find(id);
    // -999 marks a route with no metrics, so a missing pipeline differs from an empty buffer.
    return m ? m->buffer_size_bytes.load() : -999;
  }
  uint64_t Failed(std::string_view id) {
    PipelineMetrics* m = metrics_.registry.Find(id);
    return m ? m->traffic.failed_logs.load() : 0;
  }
  uint64_t TotalFailed() { return metrics_.totals.failed_logs.load(); }
  // No entry is queued for delivery or being sent: every attempt started so
  // far has ended.
  bool DeliveryIdle() const {
    // Both counts are needed: an entry taken off the queue but still being sent counts only as in
    // flight.
    return wal_->DeliveryQueueDepth() == 0 && wal_->DeliveriesInFlight() == 0;
  }

  // Moves the fake wall clock past the sweeper's minimum age.
  void AgeEntries() { clock_.Advance(11 * kSecond); }

  std::string dir_;
  FakeClock clock_;
  Metrics metrics_;
  ThreadSafeConfig routing_;
  // Declared last so it is destroyed before the clock, metrics and routing table it was built
  // with.
  std::unique_ptr<Wal> wal_;
};

}  // namespace velkor::proxy::wal
