#pragma once
// Live taps: copies of a watched pipeline's records, batched per pipeline and
// posted to the control plane. Best effort at every step: offering never
// blocks, a full queue drops, a failed upload is not retried.
#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/bounded_queue.h"
#include "common/http_client.h"
#include "common/periodic_task.h"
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
  // Stops the worker after the upload in progress, if any; queued records are
  // dropped.
  ~TapManager() override;

  // Stores the configuration and starts the worker thread. Later calls do
  // nothing.
  void InitTapManager(const config::Config& config);

  // Encodes the record now (later changes to it do not reach the tap) and
  // offers it without waiting. Dropped before InitTapManager or when full.
  void EnqueueTap(std::string_view pipeline_id, const json::Value& record) override;

 private:
  // On the worker: moves the queued records into their batches, sending each
  // batch that fills; at a tick, sends every batch.
  void Work(PeriodicTask::Run run);
  void SendBatch(const std::string& pipeline_id, const std::vector<std::string>& payloads);

  const TapOptions options_;
  std::atomic<const config::Config*> cfg_{nullptr};
  BoundedQueue<TapEvent> ch_;
  // Used by the worker only:
  HttpClient client_;
  std::map<std::string, std::vector<std::string>> batches_;
  PeriodicTask worker_;  // last: stopped before the members it uses go
};

}  // namespace velkor::proxy
