#include "proxy/engine/payload.h"

namespace velkor::proxy {

PayloadHandler::PayloadHandler(Metrics& metrics) : metrics_(metrics) {}

ServerResponse PayloadHandler::Handle(const AdmittedRequest&, std::string_view, std::string&) {
  // Stand-in until records, processors and the write-ahead log are wired in.
  (void)metrics_;
  return ToResponse(kAnswerOk);
}

}  // namespace velkor::proxy
