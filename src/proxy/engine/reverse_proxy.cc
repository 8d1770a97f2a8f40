#include "proxy/engine/reverse_proxy.h"

#include "common/content_coding.h"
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
  if (!KnownContentCodings(request.Header("Content-Encoding"))) {
    return ToResponse(RefuseAdmitted(admitted, kAnswerUnsupportedMediaType));
  }
  return std::nullopt;
}

Answer ReverseProxy::RefuseAdmitted(AdmittedRequest& admitted, const Answer& answer) {
  const Route* route = admitted.route;
  admitted.route = nullptr;
  if (route != nullptr) {
    metrics_.CountFailed(route->id);
  } else {
    metrics_.totals.AddFailed();
  }
  admitted.table.reset();  // the route lives in this snapshot: released last
  return answer;
}

ServerResponse ReverseProxy::OnBody(const ServerRequest& request, HandlerScope* scope,
                                    std::string& body, const Status& read_error) {
  auto& admitted = static_cast<AdmittedRequest&>(*scope);
  // The snapshot is released with this request, not kept by an idle connection.
  AdmittedRequest current;
  current.table = std::move(admitted.table);
  current.route = admitted.route;
  admitted.route = nullptr;
  if (!read_error.ok()) return ToResponse(RefuseAdmitted(current, kAnswerPayloadTooLarge));
  // A compressed body is decoded before anything else sees it; the limit holds
  // for the decoded size too, and data that does not decode counts as unreadable.
  if (std::string_view codings = request.Header("Content-Encoding"); !codings.empty()) {
    if (DecodeContent(codings, body, kMaxBodyBytes) != DecodeResult::kOk) {
      return ToResponse(RefuseAdmitted(current, kAnswerPayloadTooLarge));
    }
  }
  return payload_.Handle(current, request.path, body, request.Header("Content-Type"));
}

ServerResponse ReverseProxy::OnOverloaded(const ServerRequest&, HandlerScope* scope) {
  return ToResponse(
      RefuseAdmitted(static_cast<AdmittedRequest&>(*scope), kAnswerServiceUnavailable));
}

std::unique_ptr<ReverseProxy> NewReverseProxy(ThreadSafeConfig& routing, Metrics& metrics,
                                              PayloadStore& store, TapSink& taps) {
  return std::make_unique<ReverseProxy>(routing, metrics, store, taps);
}

}  // namespace velkor::proxy
