#pragma once
// The fixed answers of the ingest endpoint: JSON bodies without a line end.
#include <string>
#include <string_view>

#include "common/http_server.h"

namespace velkor::proxy {

struct Answer {
  unsigned status;
  std::string_view body;
  std::string_view retry_after = {};  // a Retry-After value in seconds, when set
};

inline constexpr std::string_view kJsonContentType = "application/json";

inline constexpr Answer kAnswerOk{200, R"({"status": "ok"})"};
inline constexpr Answer kAnswerFiltered{200, R"({"status": "filtered"})"};
inline constexpr Answer kAnswerRouted{200, R"({"status": "routed"})"};
inline constexpr Answer kAnswerPayloadTooLarge{413, R"({"error": "Payload exceeds 10MB limit"})"};
inline constexpr Answer kAnswerNotFound{404, R"({"error": "Not Found"})"};
inline constexpr Answer kAnswerAccountInactive{402, R"({"error": "Account Inactive"})"};
inline constexpr Answer kAnswerAgentDeleted{503, R"({"error": "Agent Deleted"})"};
inline constexpr Answer kAnswerAgentInactive{503, R"({"error": "Agent Inactive"})"};
inline constexpr Answer kAnswerUnauthorized{401, R"({"error": "Unauthorized"})"};
inline constexpr Answer kAnswerTooManyRequests{429, R"({"error": "Too Many Requests"})"};
inline constexpr Answer kAnswerServiceUnavailable{503, R"({"error": "Service Unavailable"})"};
// The write-ahead log is at its disk cap: come back once delivery freed space.
inline constexpr Answer kAnswerStoreFull{503, R"({"error": "Service Unavailable"})", "5"};
// A body declared as msgpack that does not decode: its bytes are no text, and
// stored as a message they could never be read back.
inline constexpr Answer kAnswerInvalidMsgpack{400, R"({"error": "Invalid msgpack body"})"};
inline constexpr Answer kAnswerUnsupportedMediaType{415, R"({"error": "Unsupported Media Type"})"};

inline ServerResponse ToResponse(const Answer& answer) {
  ServerResponse response = ServerResponse::Static(answer.status, kJsonContentType, answer.body);
  if (!answer.retry_after.empty()) {
    response.AddHeader("Retry-After", std::string(answer.retry_after));
  }
  return response;
}

}  // namespace velkor::proxy
