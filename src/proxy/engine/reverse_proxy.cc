#include "proxy/engine/reverse_proxy.h"

#include "proxy/engine/parsers.h"
#include "proxy/processors/pii_scrubber.h"

namespace velkor::proxy {

ReverseProxy::ReverseProxy(ThreadSafeConfig& routing, Metrics& metrics, PayloadStore& store,
                           TapSink& taps, const Clock& clock)
    : routing_(routing), metrics_(metrics), payload_(metrics, store, taps, clock) {
  // Compiled before the first request rather than by it.
  CompileLinePatterns();
  processors::CompileScrubPatterns();
}

std::unique_ptr<HandlerScope> ReverseProxy::NewScope() {
  return std::make_unique<AdmittedRequest>();
}

std::optional<ServerResponse> ReverseProxy::OnHeader(const ServerRequest& request,
                                                     HandlerScope* scope) {
  auto& admitted = static_cast<AdmittedRequest&>(*scope);
  if (std::optional<Answer> refusal = Admit(request, routing_, metrics_, admitted)) {
    return ToResponse(*refusal);
  }
  return std::nullopt;
}

ServerResponse ReverseProxy::OnBody(const ServerRequest& request, HandlerScope* scope,
                                    std::string& body, const Status& read_error) {
  auto& admitted = static_cast<AdmittedRequest&>(*scope);
  // The snapshot is released with this request, not kept by an idle connection.
  AdmittedRequest current;
  current.table = std::move(admitted.table);
  current.route = admitted.route;
  admitted.route = nullptr;
  if (read_error) {
    metrics_.totals.totalFailedLogs.fetch_add(1, std::memory_order_relaxed);
    metrics_.AddFailed(current.route->ID);
    return ToResponse(kAnswerPayloadTooLarge);
  }
  return payload_.Handle(current, request.path, body);
}

ServerResponse ReverseProxy::OnOverloaded(const ServerRequest&, HandlerScope* scope) {
  auto& admitted = static_cast<AdmittedRequest&>(*scope);
  const Route* route = admitted.route;
  admitted.route = nullptr;
  metrics_.totals.totalFailedLogs.fetch_add(1, std::memory_order_relaxed);
  if (route != nullptr) metrics_.AddFailed(route->ID);
  admitted.table.reset();  // the route lives in this snapshot: released last
  return ToResponse(kAnswerServiceUnavailable);
}

std::unique_ptr<ReverseProxy> NewReverseProxy(ThreadSafeConfig& routing, Metrics& metrics,
                                              PayloadStore& store, TapSink& taps) {
  return std::make_unique<ReverseProxy>(routing, metrics, store, taps);
}

}  // namespace velkor::proxy
