#include "sync/heartbeat.h"

#include "common/log.h"
#include "common/text.h"

namespace velkor::sync {

Heartbeat::Heartbeat(const config::Config& config, proxy::ThreadSafeConfig& routing,
                     proxy::Metrics& metrics, std::function<uint64_t()> wal_size,
                     const Clock& clock, HeartbeatOptions options)
    : config_(config),
      clock_(clock),
      options_(std::move(options)),
      sampler_(options_.proc_dir),
      cache_(options_.config_dir),
      sync_(config, routing, metrics, cache_, clock,
            [this] { return DetectDeploymentType(options_.deployment); }),
      // The interval is the grid: a heartbeat at start, then one every
      // interval; ticks a slow heartbeat overran are dropped.
      task_(
          {.name = "heartbeat",
           .first_delay = std::chrono::nanoseconds(0),
           .period = std::chrono::seconds(config.heartbeat_interval_sec)},
          [this](PeriodicTask::Run) { SyncWithControlPlane(); }, clock) {
  options_.deployment.kubernetes_service_host = config.kubernetes_service_host;
  sources_.sampler = &sampler_;
  sources_.counters = &metrics;
  sources_.wal_size = std::move(wal_size);
  sources_.hostname = options_.hostname;
  sources_.deployment = [this] { return DetectDeploymentType(options_.deployment); };
}

Heartbeat::~Heartbeat() { task_.Stop(); }

void Heartbeat::Start() { task_.Start(); }

void Heartbeat::Stop() { task_.Stop(); }

void Heartbeat::SyncWithControlPlane() {
  // Counters are taken here, before anything is sent: if the exchange fails,
  // those counts are not reported again.
  std::string body = EncodeTelemetry(TakeTelemetry(config_.agent_id, sources_));
  std::string url = config_.api_url + "/v1/heartbeat";
  Result<std::string> scheme = UrlScheme(url);
  if (!scheme) {
    Logf("[Heartbeat] Error creating request: %s", scheme.error().message.c_str());
    sources_.counters->heartbeat.RecordFailure();
    return;
  }
  if (*scheme != "http" && *scheme != "https") {
    sync_.OnTransportFailure(
        Error("POST \"" + RedactUrl(url) + "\": unsupported protocol scheme \"" + *scheme + "\""));
    return;
  }
  if (config_.agent_api_key.find_first_of("\r\n", 0) != std::string::npos ||
      config_.agent_api_key.find('\0') != std::string::npos) {
    sync_.OnTransportFailure(
        Error("POST \"" + RedactUrl(url) + "\": invalid header field value for \"X-Agent-Token\""));
    return;
  }

  HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers = {"Content-Type: application/json", "X-Agent-Token: " + config_.agent_api_key};
  request.body = body;
  request.timeout = options_.request_timeout;
  Result<HttpResponse> response = client_.Do(request);
  if (response) {
    sync_.OnAnswer(response->status, response->body);
    return;
  }
  // The status line may have arrived before the failure (a body cut short by
  // the time limit); that is an answer, not an unreachable control plane.
  long status = response.error().http_status;
  if (status == 0 || (status >= 300 && status < 400)) {
    sync_.OnTransportFailure(response.error());
  } else if (status == 200) {
    sync_.OnBodyReadFailure(response.error());
  } else {
    sync_.OnAnswer(status, {});
  }
}

}  // namespace velkor::sync
