#pragma once
// The body phase of an admitted request: turns the body into the payload stored
// for the route's destination and answers.
#include <string>
#include <string_view>

#include "common/http_server.h"
#include "proxy/engine/admission.h"
#include "proxy/metrics/metrics.h"

namespace velkor::proxy {

class PayloadHandler {
 public:
  explicit PayloadHandler(Metrics& metrics);

  // Runs on the connection's thread with the whole body (at most kMaxBodyBytes),
  // which it may consume. `path` is the decoded URL path.
  ServerResponse Handle(const AdmittedRequest& admitted, std::string_view path, std::string& body);

 private:
  Metrics& metrics_;
};

}  // namespace velkor::proxy
