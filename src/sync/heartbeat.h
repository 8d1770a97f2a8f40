#pragma once
// The heartbeat: one at start, then one per interval on a fixed grid, never
// overlapping (PeriodicTask's rule: ticks overrun by a slow heartbeat are
// dropped). Each heartbeat reports telemetry and hands the control plane's
// answer to routing synchronisation.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/clock.h"
#include "common/http_client.h"
#include "common/periodic_task.h"
#include "config/config.h"
#include "proxy/metrics/metrics.h"
#include "proxy/state/routing_table.h"
#include "sync/cache.h"
#include "sync/deployment.h"
#include "sync/routing_sync.h"
#include "sync/system_sampler.h"
#include "sync/telemetry.h"

namespace velkor::sync {

struct HeartbeatOptions {
  std::chrono::milliseconds request_timeout{10000};  // the whole exchange
  std::string config_dir = "config";                 // holds local_cache.enc
  std::string proc_dir = "/proc";
  DeploymentProbe deployment;  // its Kubernetes host is taken from the configuration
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

  // Stops the heartbeats.
  ~Heartbeat();
  Heartbeat(const Heartbeat&) = delete;
  Heartbeat& operator=(const Heartbeat&) = delete;

  // Starts the heartbeats on a thread of their own and returns at once; the
  // first runs immediately. Later calls do nothing.
  void Start();
  // Waits for a heartbeat in progress (at most its request timeout) and ends
  // the heartbeats. Call from any thread but the heartbeat's own.
  void Stop();

  // One complete heartbeat on the calling thread: telemetry, exchange, outcome.
  void SyncWithControlPlane();

 private:
  const config::Config& config_;
  const Clock& clock_;
  HeartbeatOptions options_;
  SystemSampler sampler_;
  RoutingCache cache_;
  RoutingSync sync_;
  TelemetrySources sources_;
  HttpClient client_;  // reused, so connections may be kept between heartbeats
  PeriodicTask task_;  // last: stopped before the members it uses go
};

}  // namespace velkor::sync
