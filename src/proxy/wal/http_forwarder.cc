#include "proxy/wal/http_forwarder.h"

#include <curl/curl.h>

#include "common/http_client.h"
#include "common/log.h"
#include "proxy/wal/sink_choice.h"
#include "proxy/wal/wal_key.h"

namespace velkor::proxy::wal {

// Per-thread delivery state, reused from item to item so that a delivery
// allocates little and the client keeps its connections.
struct HttpForwarder::Worker {
  HttpClient client;
  HttpRequest request;
  CURLU* url_parser = curl_url();
  Worker() = default;
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  ~Worker() { curl_url_cleanup(url_parser); }
};

HttpForwarder::HttpForwarder(Store& store, DeliveryQueue& queue, ThreadSafeConfig& routing,
                             Metrics& metrics, const Clock& clock, const WalOptions& options)
    : store_(store),
      queue_(queue),
      routing_(routing),
      metrics_(metrics),
      clock_(clock),
      options_(options) {}

HttpForwarder::~HttpForwarder() {
  {
    std::lock_guard<std::mutex> lock(stop_mu_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  queue_.Close();
  for (std::thread& t : threads_) t.join();
}

void HttpForwarder::Start() {
  threads_.reserve(static_cast<size_t>(options_.http_workers) + 1);
  for (int i = 0; i < options_.http_workers; ++i) threads_.emplace_back([this] { httpWorker(); });
  threads_.emplace_back([this] { sweeperRoutine(); });
}

void HttpForwarder::httpWorker() {
  Worker worker;
  worker.request.method = "POST";
  worker.request.timeout = options_.http_timeout;
  worker.request.read_body = false;  // read to its end and dropped, so the connection is reused
  worker.request.cancel = &stopping_;
  while (std::optional<WALItem> item = queue_.Take()) {
    Deliver(*item, worker);
    queue_.Release(item->Key);
  }
}

void HttpForwarder::Deliver(const WALItem& item, Worker& worker) {
  // No table yet: the entry stays and a sweeper pass offers it again.
  std::shared_ptr<const RoutingTable> table = routing_.Load();
  if (!table) return;
  SinkChoice choice = ChooseSink(*table, item.RouteID, item.DestType);
  if (!choice.route) {
    DeleteEntry(item);
    return;
  }
  const std::string* endpoint = ConfigString(choice.config, "endpointUrl");
  if (!endpoint || endpoint->empty()) {
    DeleteEntry(item);
    CountFailure(item);
    return;
  }
  CURLUcode parsed =
      curl_url_set(worker.url_parser, CURLUPART_URL, endpoint->c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (parsed != CURLUE_OK) {
    Logf("[WAL] Failed to create request for %s: %s", item.Key.c_str(), curl_url_strerror(parsed));
    return;
  }

  HttpRequest& request = worker.request;
  request.url.assign(*endpoint);
  request.headers.resize(1);
  request.headers[0].assign("Content-Type: application/json");
  const std::string* authorization = ConfigString(choice.config, "authorizationHeader");
  if (authorization && !authorization->empty()) {
    // A line break would smuggle in further headers; the request cannot be built.
    if (authorization->find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      Logf("[WAL] Failed to create request for %s: %s", item.Key.c_str(),
           "invalid Authorization header value");
      return;
    }
    request.headers.emplace_back("Authorization: ").append(*authorization);
  }
  request.body = item.Payload;
  Result<HttpResponse> response = worker.client.Do(request);
  request.body = {};
  if (!response.ok()) return;  // transport error or time-out: retried by the sweeper

  long status = response->status;
  if (status >= 200 && status <= 299) {
    DeleteEntry(item);
  } else if (status == 429) {
    // The upstream asked us to come back later: keep the entry for the sweeper.
  } else if (status >= 400 && status <= 499) {
    Logf("[WAL] Upstream returned %ld for %s. Discarding.", status, item.Key.c_str());
    DeleteEntry(item);
    CountFailure(item);
  }
}

void HttpForwarder::DeleteEntry(const WALItem& item) {
  (void)store_.Delete(item.Key);
  metrics_.AdjustPipelineBuffer(item.RouteID, -static_cast<int64_t>(item.Payload.size()));
}

void HttpForwarder::CountFailure(const WALItem& item) {
  // DeleteEntry ran first, so the pipeline's record exists.
  metrics_.totals.totalFailedLogs.fetch_add(1, std::memory_order_relaxed);
  metrics_.AddFailed(item.RouteID);
}

void HttpForwarder::sweeperRoutine() {
  using std::chrono::steady_clock;
  steady_clock::time_point next = steady_clock::now() + options_.sweeper_first_delay;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(stop_mu_);
      if (stop_cv_.wait_until(lock, next, [&] { return stopping_.load(); })) return;
    }
    SweepOnce();
    // Passes missed while one ran long are skipped, not made up.
    steady_clock::time_point now = steady_clock::now();
    do {
      next += options_.sweeper_period;
    } while (next <= now);
  }
}

void HttpForwarder::SweepOnce() {
  int64_t cutoff = clock_.WallNanos() - options_.sweeper_min_age.count();
  std::vector<std::string_view> parts;
  (void)store_.IteratePrefix(kHttpPrefix, [&](std::string_view key, std::string_view) {
    if (stopping_.load(std::memory_order_relaxed)) return false;
    parts = SplitKey(key);
    if (parts.size() != 5 || ParseKeyTimestamp(parts[3]) >= cutoff) return true;
    if (!queue_.Claim(key)) return true;  // already queued or being sent
    // The walk reads a snapshot: a worker may have delivered and deleted the
    // entry since, and released its claim. Only a live entry goes out again.
    Result<std::optional<std::string>> current = store_.Get(key);
    if (!current.ok() || !current->has_value()) {
      queue_.Release(key);
      return true;
    }
    queue_.Offer(WALItem{std::string(key), std::string(parts[1]), std::string(parts[2]),
                         std::move(**current)});
    return true;
  });
}

}  // namespace velkor::proxy::wal
