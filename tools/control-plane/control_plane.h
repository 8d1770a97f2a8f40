#pragma once
// A small local control plane for development and tests. It answers agent
// heartbeats from a pipelines file (JSON in the heartbeat answer's own shape,
// re-read whenever the file changes), refuses every other key with 401, keeps
// each agent's last heartbeat and every tap upload, and on loopback lets a test
// script override the answers.
//
//   POST /v1/heartbeat            the answer (X-Agent-Token must match the key)
//   POST /v1/heartbeat/tap-data   a tap upload, kept per pipeline
//   GET  /v1/agents               {"<agent id>": <last heartbeat body>, ...}
//   GET  /v1/taps/{pipeline_id}   [<upload body>, ...] in arrival order
//   POST /sink/{name}             a demo HTTP destination: logs and keeps the
//                                 last 100 bodies per name (no key needed)
//   GET  /sink/{name}             ["<body>", ...] as JSON strings
//   GET  /admin/heartbeats        every heartbeat received, refused ones included
//   POST /admin/answer            {"status": 500, "body": "...", "count": 1}:
//                                 the next `count` answers (all when 0 or absent)
//   POST /admin/reset             drops overrides, heartbeats and taps
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/http_server.h"

namespace velkor::controlplane {

struct ControlPlaneOptions {
  std::string api_key;
  std::string pipelines_path;
  // The /admin endpoints are served only when the listener is on loopback.
  bool admin_enabled = false;
};

class ControlPlane : public HttpHandler {
 public:
  explicit ControlPlane(ControlPlaneOptions options);

  std::optional<ServerResponse> OnHeader(const ServerRequest& request,
                                         HandlerScope* scope) override;
  ServerResponse OnBody(const ServerRequest& request, HandlerScope* scope, std::string& body,
                        const Status& read_error) override;

 private:
  struct Override {
    unsigned status = 200;
    std::string body;
    int64_t remaining = -1;  // < 0: until reset
  };
  struct PipelinesFile {
    std::string content;
    int64_t mtime_nanos = -1;
    int64_t size = -1;
  };

  bool TokenMatches(const ServerRequest& request) const;
  ServerResponse Heartbeat(const ServerRequest& request, const std::string& body);
  ServerResponse TapData(const ServerRequest& request, const std::string& body);
  ServerResponse Agents();
  ServerResponse Taps(std::string_view pipeline_id);
  ServerResponse SinkPost(std::string_view name, const std::string& body);
  ServerResponse SinkGet(std::string_view name);
  ServerResponse AdminAnswer(const std::string& body);
  ServerResponse AdminHeartbeats();
  ServerResponse AdminReset();
  // The pipelines file's content, read again when its size or mtime changed.
  Result<std::string> PipelinesAnswer();

  const ControlPlaneOptions options_;
  std::mutex mu_;
  PipelinesFile file_;
  std::optional<Override> override_;
  std::map<std::string, std::string> agents_;              // agent id -> raw last heartbeat body
  std::vector<std::string> heartbeats_;                    // JSON records, arrival order
  std::map<std::string, std::vector<std::string>> taps_;   // pipeline id -> raw bodies
  std::map<std::string, std::vector<std::string>> sinks_;  // name -> last bodies
};

}  // namespace velkor::controlplane
