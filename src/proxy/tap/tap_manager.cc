#include "proxy/tap/tap_manager.h"

#include <map>

#include "common/json.h"
#include "common/log.h"
#include "common/text.h"

namespace velkor::proxy {

TapManager::TapManager(TapOptions options) : options_(options), ch_(options.queue_capacity) {}

void TapManager::InitTapManager(const config::Config& config) {
  const config::Config* expected = nullptr;
  if (!cfg_.compare_exchange_strong(expected, &config)) return;
  worker_ = std::thread([this] { startWorker(); });
}

TapManager::~TapManager() {
  stopping_ = true;
  if (worker_.joinable()) worker_.join();
}

void TapManager::EnqueueTap(std::string_view pipeline_id, const json::Value& record) {
  if (cfg_.load(std::memory_order_acquire) == nullptr) return;
  TapEvent event{std::string(pipeline_id), json::Write(record)};
  ch_.TryPush(std::move(event));
}

void TapManager::startWorker() {
  using Clock = std::chrono::steady_clock;
  std::map<std::string, std::vector<std::string>> batches;
  auto next_tick = Clock::now() + options_.flush_period;
  while (!stopping_.load(std::memory_order_relaxed)) {
    std::optional<TapEvent> event = ch_.PopUntil(next_tick);
    if (event) {
      auto& batch = batches[event->pipeline_id];
      batch.push_back(std::move(event->payload));
      if (batch.size() >= options_.batch_size) {
        sendBatch(event->pipeline_id, batch);
        batches.erase(event->pipeline_id);
      }
    }
    auto now = Clock::now();
    if (now < next_tick) continue;
    // A tick fell due. Like a ticker, ticks missed while uploading are not made up.
    next_tick += options_.flush_period;
    if (next_tick <= now) next_tick = now + options_.flush_period;
    for (const auto& [pipeline_id, payloads] : batches) sendBatch(pipeline_id, payloads);
    batches.clear();
  }
}

void TapManager::sendBatch(const std::string& pipeline_id,
                           const std::vector<std::string>& payloads) {
  const config::Config* cfg = cfg_.load(std::memory_order_acquire);
  if (cfg == nullptr) return;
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
  if (!response.ok()) return;
  if (response->status >= 300) {
    Logf("[TapManager] Failed to push tap data to %s, status: %ld", RedactUrl(request.url).c_str(),
         response->status);
  }
}

}  // namespace velkor::proxy
