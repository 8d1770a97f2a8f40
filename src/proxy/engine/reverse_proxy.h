#pragma once
// The ingest handler: admission on the header, then the payload phase on the
// body. Every path and method arrives here.
#include <memory>

#include "common/http_server.h"
#include "proxy/engine/admission.h"
#include "proxy/engine/payload.h"
#include "proxy/metrics/metrics.h"
#include "proxy/state/routing_table.h"

namespace velkor::proxy {

class ReverseProxy final : public HttpHandler {
 public:
  ReverseProxy(ThreadSafeConfig& routing, Metrics& metrics, PayloadStore& store, TapSink& taps,
               const Clock& clock = SystemClock::Instance());

  std::unique_ptr<HandlerScope> NewScope() override;
  std::optional<ServerResponse> OnHeader(const ServerRequest& request,
                                         HandlerScope* scope) override;
  ServerResponse OnBody(const ServerRequest& request, HandlerScope* scope, std::string& body,
                        const Status& read_error) override;
  // 503 {"error": "Service Unavailable"}, counted as failed like a refused body.
  ServerResponse OnOverloaded(const ServerRequest& request, HandlerScope* scope) override;

 private:
  // Counts a refused admitted request as failed (total and route) and drops
  // what the admission kept.
  Answer RefuseAdmitted(AdmittedRequest& admitted, const Answer& answer);

  ThreadSafeConfig& routing_;
  Metrics& metrics_;
  PayloadHandler payload_;
};

// Builds the ingest handler over the routing holder, the counters, the store
// accepted payloads go to and the tap sink; all must outlive it.
std::unique_ptr<ReverseProxy> NewReverseProxy(ThreadSafeConfig& routing, Metrics& metrics,
                                              PayloadStore& store, TapSink& taps);

}  // namespace velkor::proxy
