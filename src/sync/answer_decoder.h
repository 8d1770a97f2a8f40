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

struct SinkDefinition {
  std::string type;                    // "type"
  std::optional<json::Object> config;  // "config"
};

struct PipelineDefinition {
  std::string id;                   // "id"
  std::string parser;               // "parser"
  std::string ingest_path;          // "ingest_path"
  std::string auth_enabled;         // "auth_enabled": a string, never a boolean
  std::string auth_token;           // "auth_token"
  std::string previous_auth_token;  // "previous_auth_token"
  int64_t rate_limit_req_sec = 0;   // "rate_limit_req_sec": an integer literal
  SinkDefinition sink;              // "sink"
  SinkDefinition secondary_sink;    // "secondary_sink"
  std::optional<std::vector<proxy::PayloadProcessor>> processors;  // "processors"
};

struct HeartbeatResponse {
  std::string status;                                        // "status"
  std::string account_status;                                // "accountStatus"
  std::string agent_status;                                  // "agentStatus"
  std::string agent_name;                                    // "agentName"
  std::string environment_name;                              // "environmentName"
  std::optional<std::vector<PipelineDefinition>> pipelines;  // "pipelines"
  std::optional<std::vector<std::string>> active_taps;       // "active_taps"
};

// Decodes one answer body. The JSON literal null gives an empty answer; an
// empty body, malformed JSON or a wrong type is an error.
Result<HeartbeatResponse> DecodeHeartbeatResponse(std::string_view body);

}  // namespace velkor::sync
