#pragma once
// Live taps: copies of a watched pipeline's records, batched per pipeline and
// posted to the control plane. Best effort at every step: offering never
// blocks, a full queue drops, a failed upload is not retried.
#include <atomic>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/bounded_queue.h"
#include "common/http_client.h"
#include "common/value.h"
#include "config/config.h"
#include "proxy/engine/ports.h"

namespace velkor::proxy {

struct TapEvent {
  std::string pipeline_id;
  std::string payload;  // the record, already encoded as JSON
};

struct TapOptions {
  size_t queue_capacity = 5000;
  size_t batch_size = 25;
  std::chrono::milliseconds flush_period{1000};
  std::chrono::milliseconds upload_timeout{5000};
};

class TapManager final : public TapSink {
 public:
  explicit TapManager(TapOptions options = {});
  // Stops the worker (within one flush period); queued records are dropped.
  ~TapManager() override;

  // Stores the configuration and starts the worker thread. Call once.
  void InitTapManager(const config::Config& config);

  // Encodes the record now (later changes to it do not reach the tap) and
  // offers it without waiting. Dropped before InitTapManager or when full.
  void EnqueueTap(std::string_view pipeline_id, const json::Value& record) override;

 private:
  void startWorker();
  void sendBatch(const std::string& pipeline_id, const std::vector<std::string>& payloads);

  const TapOptions options_;
  std::atomic<const config::Config*> cfg_{nullptr};
  BoundedQueue<TapEvent> ch_;
  HttpClient client_;  // used by the worker thread only
  std::atomic<bool> stopping_{false};
  std::thread worker_;
};

}  // namespace velkor::proxy
