/*
 * Collects tapped records from any thread into a bounded queue and lets one periodic worker group
 * them by pipeline and post each group as a single JSON body. Records offered before
 * InitTapManager stores the configuration are dropped; afterwards each worker run drains the
 * queue, sends a pipeline's batch as soon as it reaches batch_size, and on a timed tick sends
 * every partial batch that remains.
 */
#include "proxy/tap/tap_manager.h"

#include "common/json.h"
#include "common/log.h"
#include "common/text.h"

namespace velkor::proxy {

TapManager::TapManager(TapOptions options)
    : options_(options),
      ch_(options.queue_capacity),
      // Batches that are not full go out once per flush period, on a fixed
      // grid from the start; ticks a slow upload overran are dropped. Each
      // record offered wakes the worker, so that a batch goes as it fills.
      worker_({.name = "tap-worker",
               .first_delay = options.flush_period,
               .period = options.flush_period,
               .stack_bytes = 0},
              [this](PeriodicTask::Run run) { Work(run); }) {}

void TapManager::InitTapManager(const config::Config& config) {
  const config::Config* expected = nullptr;
  // Only the first call can swap nullptr for the configuration, so the worker is started once even
  // when calls race.
  if (!cfg_.compare_exchange_strong(expected, &config)) return;
  worker_.Start();
}

TapManager::~TapManager() { worker_.Stop(); }

void TapManager::EnqueueTap(std::string_view pipeline_id, const json::Value& record) {
  if (cfg_.load(std::memory_order_acquire) == nullptr) return;
  TapEvent event{std::string(pipeline_id), json::Write(record)};
  // A failed push (a full queue) drops the record without waking the worker.
  if (ch_.TryPush(std::move(event))) worker_.Wake();
}

void TapManager::Work(PeriodicTask::Run run) {
  while (std::optional<TapEvent> event = ch_.TryPop()) {
    // operator[] creates the batch on first use; erasing it after a send makes the pipeline's next
    // record start a fresh vector.
    std::vector<std::string>& batch = batches_[event->pipeline_id];
    batch.push_back(std::move(event->payload));
    if (batch.size() >= options_.batch_size) {
      SendBatch(event->pipeline_id, batch);
      batches_.erase(event->pipeline_id);
    }
  }
  // Wakes from EnqueueTap only drain the queue and send full batches; partial ones wait for a
  // tick.
  if (run != PeriodicTask::Run::kTick) return;
  for (const auto& [pipeline_id, payloads] : batches_) SendBatch(pipeline_id, payloads);
  batches_.clear();
}

void TapManager::SendBatch(const std::string& pipeline_id,
                           const std::vector<std::string>& payloads) {
  const config::Config* cfg = cfg_.load(std::memory_order_acquire);
  if (cfg == nullptr) return;
  // The payloads are already JSON and are spliced in verbatim; only the pipeline id is escaped, so
  // two records give {"logs":[a,b],"pipeline_id":"p"}.
  std::string body = "{\"logs\":[";
  for (size_t i = 0; i < payloads.size(); ++i) {
    if (i > 0) body.push_back(',');
    body.append(payloads[i]);
  }
  body.append("],\"pipeline_id\":");
  json::WriteString(pipeline_id, &body);
  body.push_back('}');

  HttpRequest request;
  request.url = cfg->api_url + "/v1/heartbeat/tap-data";
  request.headers = {"Content-Type: application/json", "X-Agent-Token: " + cfg->agent_api_key};
  request.body = body;
  request.timeout = options_.upload_timeout;
  request.answer_body = AnswerBody::kDiscard;
  Result<HttpResponse> response = client_.Do(request);
  // Transport errors are dropped silently; only answers with status 300 or above are logged, with
  // the URL redacted.
  if (!response.ok()) return;
  if (response->status >= 300) {
    Logf("[TapManager] Failed to push tap data to %s, status: %ld", RedactUrl(request.url).c_str(),
         response->status);
  }
}

}  // namespace velkor::proxy
