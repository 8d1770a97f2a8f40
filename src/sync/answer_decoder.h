#pragma once
// The control plane's heartbeat answer, decoded strictly: a member of the
// wrong JSON type anywhere makes the whole answer invalid. Unknown members are
// ignored; null or missing members leave fields empty; member names match
// regardless of ASCII letter case, an exact match taking precedence.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/value.h"
#include "proxy/state/routing_table.h"

namespace velkor::sync {

struct sinkDefinition {
  std::string Type;                    // "type"
  std::optional<json::Object> Config;  // "config"
};

struct pipelineDefinition {
  std::string ID;                 // "id"
  std::string Parser;             // "parser"
  std::string IngestPath;         // "ingest_path"
  std::string AuthEnabled;        // "auth_enabled": a string, never a boolean
  std::string AuthToken;          // "auth_token"
  std::string PreviousAuthToken;  // "previous_auth_token"
  int64_t RateLimitReqSec = 0;    // "rate_limit_req_sec": an integer literal
  sinkDefinition Sink;            // "sink"
  sinkDefinition SecondarySink;   // "secondary_sink"
  std::optional<std::vector<proxy::PayloadProcessor>> Processors;  // "processors"
};

struct heartbeatResponse {
  std::string Status;                                        // "status"
  std::string AccountStatus;                                 // "accountStatus"
  std::string AgentStatus;                                   // "agentStatus"
  std::string AgentName;                                     // "agentName"
  std::string EnvironmentName;                               // "environmentName"
  std::optional<std::vector<pipelineDefinition>> Pipelines;  // "pipelines"
  std::optional<std::vector<std::string>> ActiveTaps;        // "active_taps"
};

// Decodes one answer body. The JSON literal null gives an empty answer; an
// empty body, malformed JSON or a wrong type is an error.
Result<heartbeatResponse> DecodeHeartbeatResponse(std::string_view body);

}  // namespace velkor::sync
