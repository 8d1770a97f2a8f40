#pragma once
// The body phase of an admitted request: turns the body into the payload stored
// for the route's destination, writes it to the write-ahead log and answers.
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/http_server.h"
#include "proxy/engine/admission.h"
#include "proxy/engine/ports.h"
#include "proxy/metrics/metrics.h"

namespace velkor::proxy {

class PayloadHandler {
 public:
  PayloadHandler(Metrics& metrics, PayloadStore& store, TapSink& taps,
                 const Clock& clock = SystemClock::Instance());

  // Runs on the connection's thread with the whole body (at most kMaxBodyBytes),
  // which it may consume. `path` is the decoded URL path, `content_type` the
  // request's Content-Type (empty when none).
  ServerResponse Handle(const AdmittedRequest& admitted, std::string_view path, std::string& body,
                        std::string_view content_type = {});

 private:
  Answer Dispatch(const Route& route, std::string_view payload, size_t body_length);
  Answer Unstored(const Route& route, Enqueued why);

  Metrics& metrics_;
  PayloadStore& store_;
  TapSink& taps_;
  const Clock& clock_;
};

}  // namespace velkor::proxy
