/*
 * Serves the scrape page. Each GET /metrics builds a fresh ExpositionInput from the version
 * string, the ids of the routes in the current routing table and whatever the readings callback
 * adds, then renders it together with the counters.
 */
#include "proxy/engine/metrics_endpoint.h"

namespace velkor::proxy {
namespace {

constexpr std::string_view kExpositionType = "text/plain; version=0.0.4; charset=utf-8";
constexpr std::string_view kTextType = "text/plain; charset=utf-8";

}  // namespace

MetricsEndpoint::MetricsEndpoint(const ThreadSafeConfig& routing, Metrics& metrics,
                                 std::string version,
                                 std::function<void(ExpositionInput&)> readings)
    : routing_(routing),
      metrics_(metrics),
      version_(std::move(version)),
      readings_(std::move(readings)) {}

std::string MetricsEndpoint::Render() const {
  ExpositionInput input;
  input.version = version_;
  // Load hands back a shared snapshot that stays alive while its route ids are copied; with no
  // table or no route list, the page carries no pipeline ids.
  if (std::shared_ptr<const RoutingTable> table = routing_.Load(); table && table->routes) {
    input.pipeline_ids.reserve(table->routes->size());
    for (const Route& route : *table->routes) input.pipeline_ids.push_back(route.id);
  }
  if (readings_) readings_(input);
  return RenderPrometheus(metrics_, input);
}

std::optional<ServerResponse> MetricsEndpoint::OnHeader(const ServerRequest& request,
                                                        HandlerScope*) {
  // The path is checked before the method, so a POST to any other path gets 404 and not 405.
  if (request.path != "/metrics") {
    return ServerResponse::Static(404, kTextType, "404 page not found\n");
  }
  if (request.method != "GET") {
    return ServerResponse::Static(405, kTextType, "method not allowed\n").AddHeader("Allow", "GET");
  }
  return ServerResponse::Owned(200, kExpositionType, Render());
}

ServerResponse MetricsEndpoint::OnBody(const ServerRequest&, HandlerScope*, std::string&,
                                       const Status&) {
  // Not reached: every request is answered at its header.
  return ServerResponse::Static(404, kTextType, "404 page not found\n");
}

}  // namespace velkor::proxy
