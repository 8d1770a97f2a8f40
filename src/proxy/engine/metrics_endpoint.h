#pragma once
// The operator's metrics endpoint: GET /metrics in the Prometheus text format,
// served on a listener of its own (VELKOR_METRICS_ADDR) so that no path of the
// ingest port is taken from routing. Every other path answers 404, other
// methods on /metrics 405. Answers at the header; bodies are never read.
#include <functional>
#include <string>

#include "common/http_server.h"
#include "proxy/metrics/metrics.h"
#include "proxy/metrics/prometheus.h"
#include "proxy/state/routing_table.h"

namespace velkor::proxy {

class MetricsEndpoint final : public HttpHandler {
 public:
  // `readings` fills what the counters do not hold (queue depth, requests in
  // flight, the log's size); it runs on the server's thread at each scrape.
  // Everything passed in must outlive the endpoint.
  MetricsEndpoint(const ThreadSafeConfig& routing, Metrics& metrics, std::string version,
                  std::function<void(ExpositionInput&)> readings);

  std::optional<ServerResponse> OnHeader(const ServerRequest& request,
                                         HandlerScope* scope) override;
  ServerResponse OnBody(const ServerRequest& request, HandlerScope* scope, std::string& body,
                        const Status& read_error) override;

  // The page a scrape gets now.
  std::string Render() const;

 private:
  const ThreadSafeConfig& routing_;
  Metrics& metrics_;
  std::string version_;
  std::function<void(ExpositionInput&)> readings_;
};

}  // namespace velkor::proxy
