#pragma once
// A small local control plane for development and tests. It answers agent
// heartbeats from a pipelines file (JSON in the heartbeat answer's own shape,
// re-read whenever the file changes; a broken version keeps the last good one
// in use), refuses every other key with 401, keeps what the agents report and
// tap, runs a demo HTTP destination, and serves a web console at "/".
//
//   POST /v1/heartbeat            the answer (X-Agent-Token must match the key)
//   POST /v1/heartbeat/tap-data   a tap upload, kept per pipeline
//   GET  /v1/agents               {"<agent id>": <last heartbeat body>, ...}
//   GET  /v1/taps/{pipeline_id}   [<upload body>, ...] in arrival order (last 100)
//   POST /sink/{name}             a demo HTTP destination: logs and keeps the
//                                 last 100 bodies per name
//   GET  /sink/{name}             ["<body>", ...] as JSON strings
//   GET  /                        the console (page and /console/* assets)
//   GET  /console/api/agents      agents with their history (AgentRegistry)
//   GET  /console/api/pipelines   the served pipelines, secrets masked, and the
//                                 file's current error
//   GET  /console/api/taps/{id}?after=SEQ    tapped records, newest first
//   POST /console/api/taps/{id}/start|stop   adds or removes the pipeline in
//                                 the answers' "active_taps"
//   GET  /console/api/sinks       {"<name>": {"count", "last_seq"}, ...}
//   GET  /console/api/sinks/{name}?after=SEQ demo sink bodies, newest first
//   GET  /admin/heartbeats        the last 1000 heartbeats received; refused
//                                 ones without their body
//   POST /admin/answer            {"status": 500, "body": "...", "count": 1}:
//                                 the next `count` answers (all when 0 or absent)
//   POST /admin/reset             drops overrides, heartbeats, taps and sinks
//
// Access. The agent's two calls carry the key in X-Agent-Token. Everything
// else accepts the key there or as "Authorization: Bearer KEY". Listening
// beyond loopback, every data view and every sink post needs the key and
// /admin is not served. On loopback a request without the key is served only
// when its Host names this listener and it carries no foreign Origin (and, for
// changes, no cross-site Sec-Fetch-Site), so neither a web page the developer
// visits nor a DNS name rebound to 127.0.0.1 can read or steer it; posts to the
// demo sink stay open, as agents post there with their own headers. The page
// and its assets hold no data and are served to anyone.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent_registry.h"
#include "common/http_server.h"
#include "feed.h"
#include "pipelines_source.h"

namespace velkor::controlplane {

struct ControlPlaneOptions {
  std::string api_key;
  std::string pipelines_path;
  // The --listen host, as given.
  std::string listen_host = "127.0.0.1";
  bool loopback = true;
};

class ControlPlane : public HttpHandler {
 public:
  static constexpr size_t kHeartbeatsKept = 1000;
  static constexpr size_t kHeartbeatBytesKept = 64 << 20;
  static constexpr size_t kTapUploadsKept = 100;
  static constexpr size_t kTapRecordsKept = 300;
  static constexpr size_t kSinkBodiesKept = 100;
  static constexpr size_t kFeedBytesKept = 8 << 20;
  static constexpr size_t kMaxFeeds = 64;

  explicit ControlPlane(ControlPlaneOptions options);

  // The bound port; call once before the server threads start.
  void SetPort(uint16_t port) { port_ = port; }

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
  enum class Use { kRead, kChange, kSinkPost };

  bool TokenMatches(std::string_view token) const;
  // Nothing when the request may go on; otherwise the refusal.
  std::optional<ServerResponse> Refusal(const ServerRequest& request, Use use) const;
  bool NamesThisListener(std::string_view authority) const;

  ServerResponse Heartbeat(const ServerRequest& request, const std::string& body);
  ServerResponse TapData(const ServerRequest& request, const std::string& body);
  ServerResponse Taps(std::string_view pipeline_id);
  ServerResponse SinkPost(std::string_view name, std::string& body);
  ServerResponse SinkGet(std::string_view name);
  ServerResponse ConsoleRead(const ServerRequest& request, std::string_view what);
  ServerResponse ConsoleTap(std::string_view what);
  ServerResponse AdminAnswer(const std::string& body);
  ServerResponse AdminHeartbeats();
  ServerResponse AdminReset();
  void AddHeartbeatRecord(std::string record, int64_t now_ms);
  // Feeds keyed by pipeline or sink name; a new name beyond kMaxFeeds evicts
  // the one that was written to least recently.
  Feed& FeedFor(std::map<std::string, Feed, std::less<>>& feeds, std::string_view name,
                size_t max_entries);

  const ControlPlaneOptions options_;
  uint16_t port_ = 0;
  std::mutex mu_;
  PipelinesSource pipelines_;
  TapOverrides tap_overrides_;
  std::optional<Override> override_;
  AgentRegistry agents_;
  Feed heartbeats_{kHeartbeatsKept, kHeartbeatBytesKept};  // JSON records
  std::map<std::string, Feed, std::less<>> tap_uploads_;   // pipeline id -> raw bodies
  std::map<std::string, Feed, std::less<>> tap_records_;   // pipeline id -> one record each
  std::map<std::string, Feed, std::less<>> sinks_;         // name -> bodies
  uint64_t seq_ = 0;
};

}  // namespace velkor::controlplane
