#pragma once
// The routing snapshot: everything the agent knows about its pipelines. Built
// whole by routing synchronisation (or read back from the cache), published
// through ThreadSafeConfig, and never modified afterwards; only the limiters
// change state, and they lock themselves.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/result.h"
#include "common/token_bucket.h"
#include "common/value.h"
#include "proxy/state/sync_time.h"

namespace velkor::proxy {

struct Matchers {
  std::string path_prefix;  // "path_prefix"
  std::string host;         // "host"
};

struct Actions {
  std::string route_to;      // "route_to"
  std::string rewrite_path;  // "rewrite_path"
};

// A route's parser kind and processor chain, compiled once from its
// configuration (proxy/processors/processors.h).
struct CompiledRoute;

struct PayloadProcessor {
  std::string type;                    // "type"
  std::optional<json::Object> config;  // "config"; absent is written as null
};

struct Route {
  std::string id;
  std::string parser;
  Matchers matchers;
  Actions actions;
  std::string auth_enabled;
  std::string auth_token;
  std::string previous_auth_token;
  int64_t rate_limit_req_sec = 0;
  std::shared_ptr<TokenBucket> limiter;  // absent: unlimited; never serialised
  // Absent (nullopt) is written as null; an empty list read back stays empty.
  std::optional<std::vector<PayloadProcessor>> payload_processors;
  std::string sink_type;
  std::optional<json::Object> sink_config;  // absent or JSON null: no configuration
  std::string secondary_sink_type;
  std::optional<json::Object> secondary_sink_config;
  // Compiled from parser and payload_processors by CompileRoutes when the table
  // is built; the fields above stay the source (the JSON form is written from
  // them). Copies of the route share it. Never serialised.
  std::shared_ptr<const CompiledRoute> compiled;
};

struct RoutingTable {
  std::string account_status;
  std::string agent_status;
  std::optional<std::vector<Route>> routes;  // longest path_prefix first
  SyncTime last_sync;
  std::optional<std::vector<std::string>> active_taps;

  // True when the table is more than 7 days (604,800 s, strictly more) old.
  bool IsPassThrough(const Clock& clock) const;

  // The first route whose ID equals id, or nullptr.
  const Route* FindRoute(std::string_view id) const;
  bool IsTapActive(std::string_view id) const;
  bool HasActiveTaps() const { return active_taps && !active_taps->empty(); }
};

// JSON form used by the encrypted cache.
std::string ToJson(const RoutingTable& table);
Result<RoutingTable> RoutingTableFromJson(std::string_view text);

// Holder of the current snapshot. Starts empty.
class ThreadSafeConfig {
 public:
  std::shared_ptr<const RoutingTable> Load() const {
    return current_.load(std::memory_order_acquire);
  }
  void Store(std::shared_ptr<const RoutingTable> table) {
    current_.store(std::move(table), std::memory_order_release);
  }

 private:
  std::atomic<std::shared_ptr<const RoutingTable>> current_;
};

}  // namespace velkor::proxy
