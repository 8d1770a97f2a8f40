#pragma once
// The heartbeat loop: one heartbeat at start, then one per interval on a fixed
// schedule, never overlapping. Each heartbeat reports telemetry and hands the
// control plane's answer to routing synchronisation.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/clock.h"
#include "common/http_client.h"
#include "config/config.h"
#include "proxy/metrics/metrics.h"
#include "proxy/state/routing_table.h"
#include "sync/cache.h"
#include "sync/deployment.h"
#include "sync/routing_sync.h"
#include "sync/system_sampler.h"
#include "sync/telemetry.h"

namespace velkor::sync {

// Ticks at start + k * period. A tick that falls due while a heartbeat runs is
// held (at most one), so an overrunning heartbeat is followed at once by one
// more and the ticks in between are dropped.
class TickSchedule {
 public:
  TickSchedule(int64_t start_nanos, int64_t period_nanos)
      : start_(start_nanos), period_(period_nanos), next_(start_nanos + period_nanos) {}

  // Called when a heartbeat has ended at `now`: how long to wait before the
  // next one (0: at once).
  int64_t DelayAfter(int64_t now);

 private:
  int64_t start_;
  int64_t period_;
  int64_t next_;
};

struct HeartbeatOptions {
  std::chrono::milliseconds request_timeout{10000};  // the whole exchange
  std::string config_dir = "config";                 // holds local_cache.enc
  std::string proc_dir = "/proc";
  DeploymentProbe deployment;
  std::function<std::string()> hostname = Hostname;
};

class Heartbeat {
 public:
  // `wal_size` reports the write-ahead log's size on disk (0 while it has no
  // directory). The CPU sampler takes its first sample here, so construct the
  // heartbeat at start-up. Everything passed in must outlive the process's
  // use of this object.
  Heartbeat(const config::Config& config, proxy::ThreadSafeConfig& routing, proxy::Metrics& metrics,
            std::function<uint64_t()> wal_size, const Clock& clock = SystemClock::Instance(),
            HeartbeatOptions options = {});

  // Starts the loop on a thread of its own and returns at once; the first
  // heartbeat runs immediately. Call once; the loop runs for the life of the
  // process.
  void StartTicker();

  // One complete heartbeat on the calling thread: telemetry, exchange, outcome.
  void syncWithControlPlane();

 private:
  const config::Config& config_;
  const Clock& clock_;
  HeartbeatOptions options_;
  SystemSampler sampler_;
  RoutingCache cache_;
  RoutingSync sync_;
  TelemetrySources sources_;
  HttpClient client_;  // reused, so connections may be kept between heartbeats
};

}  // namespace velkor::sync
