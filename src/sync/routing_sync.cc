/*
 * Turns each heartbeat's outcome into the published routing table and the log lines about it.
 * OnAnswer decodes a 200 body, and BuildTable assembles a fresh table from its pipelines: it
 * registers their metrics, builds routes through BuildRoute and sorts them. That table is stored
 * in the holder before it is written to the cache, while a 401 stores a table marked deleted.
 * Every failure goes through NoteFailure, and a transport failure while nothing is held reads the
 * cache instead. The banner flag, the no-table hint flag and the reported_ problem list persist
 * across calls, so each message is logged once or only when it changes.
 */
#include "sync/routing_sync.h"

#include <algorithm>
#include <cinttypes>

#include "common/log.h"
#include "common/token_bucket.h"
#include "proxy/processors/processors.h"
#include "sync/endpoint_path.h"

namespace velkor::sync {

RoutingSync::RoutingSync(const config::Config& config, proxy::ThreadSafeConfig& holder,
                         proxy::Metrics& metrics, const RoutingCache& cache, const Clock& clock,
                         std::function<std::string()> deployment)
    : config_(config),
      holder_(holder),
      metrics_(metrics),
      cache_(cache),
      clock_(clock),
      deployment_(std::move(deployment)) {}

void RoutingSync::OnTransportFailure(const Error& error) {
  Logf("[Heartbeat] Network request failed: %s", error.message.c_str());
  // Whatever table is held (from an answer, a 401 or the cache) stays.
  if (!holder_.Load()) LoadCachedTable();
  NoteFailure();
}

void RoutingSync::LoadCachedTable() {
  Log("[Heartbeat] Attempting to load from local cache...");
  // The cache is read with the agent's API key; on a failed read the holder stays empty and the
  // caller still counts the failure.
  Result<proxy::RoutingTable> cached = cache_.Read(config_.agent_api_key);
  if (!cached) {
    Logf("[Heartbeat] Failed to load local cache: %s", cached.error().message.c_str());
    return;
  }
  auto table = std::make_shared<proxy::RoutingTable>(std::move(cached).value());
  // Compiling before publishing logs the cached table's problems and seeds reported_ with them, so
  // the first live answer logs only problems that are new to it.
  ReportProblems(proxy::CompileRoutes(*table));
  holder_.Store(std::move(table));
  Log("[Heartbeat] Successfully loaded configuration from local cache. Offline mode active.");
}

void RoutingSync::NoteFailure() {
  metrics_.heartbeat.RecordFailure();
  // Said once: until the first table arrives every ingest request gets 404,
  // which a new operator would otherwise take for a routing mistake.
  if (no_table_hint_logged_ || holder_.Load()) return;
  no_table_hint_logged_ = true;
  Log("[Heartbeat] No routing table yet: every ingest request is answered 404 until a "
      "heartbeat succeeds or a cached table can be read");
}

void RoutingSync::OnBodyReadFailure(const Error& error) {
  Logf("[Heartbeat] Failed to read response body: %s", error.message.c_str());
  NoteFailure();
}

void RoutingSync::OnAnswer(long status, std::string_view body) {
  // Every non-200 status counts as a failure, but only 401 changes the held table.
  if (status != 200) {
    Logf("[Heartbeat] Control plane returned non-200 status: %ld", status);
    // A 401 replaces whatever table is held, even a good one, with an empty table whose
    // agent_status is "deleted". Because a table is then held, NoteFailure prints no hint, and
    // later transport failures do not read the cache.
    if (status == 401) {
      auto deleted = std::make_shared<proxy::RoutingTable>();
      deleted->agent_status = "deleted";
      holder_.Store(std::move(deleted));
      Log("[Heartbeat] The control plane refused the agent's key: check VELKOR_AGENT_API_KEY. "
          "Ingest requests are answered 503 until a heartbeat succeeds");
    }
    NoteFailure();
    return;
  }
  Result<HeartbeatResponse> answer = DecodeHeartbeatResponse(body);
  if (!answer) {
    Logf("[Heartbeat] Error unmarshaling routing table: %s", answer.error().message.c_str());
    NoteFailure();
    return;
  }
  std::shared_ptr<proxy::RoutingTable> table = BuildTable(std::move(answer).value());
  // The new table is visible to ingest before the cache write runs, and Write's result is not
  // checked here.
  holder_.Store(table);
  cache_.Write(*table, config_.agent_api_key);
  metrics_.heartbeat.RecordSuccess(clock_.WallNanos());
  // With no pipelines, routes is absent and counts as 0. The plural suffix is dropped only for
  // exactly 1, so 0 gives "0 pipelines", 1 gives "1 pipeline" and 3 gives "3 pipelines".
  size_t n = table->routes ? table->routes->size() : 0;
  Logf("[Heartbeat] Successfully synchronized %zu pipeline%s into routing table", n,
       n == 1 ? "" : "s");
}

std::shared_ptr<proxy::RoutingTable> RoutingSync::BuildTable(HeartbeatResponse&& answer) {
  auto table = std::make_shared<proxy::RoutingTable>();
  table->account_status = std::move(answer.account_status);
  table->agent_status = std::move(answer.agent_status);
  table->active_taps = std::move(answer.active_taps);
  // The banner needs the agent and environment names, which only an answer carries, so it is
  // printed on the first decoded answer and never again.
  if (!banner_printed_) {
    Log(FormatBanner(config_, answer.agent_name, answer.environment_name,
                     deployment_ ? deployment_() : std::string()));
    banner_printed_ = true;
  }
  if (answer.pipelines && !answer.pipelines->empty()) {
    // Insert-if-absent, all ids at once: an existing record (from the log's
    // start-up scan or an earlier answer) keeps its counters and gauge.
    std::vector<std::string_view> ids;
    ids.reserve(answer.pipelines->size());
    for (const PipelineDefinition& p : *answer.pipelines) ids.push_back(p.id);
    metrics_.registry.InsertAllIfAbsent(ids);
    std::vector<proxy::Route> routes;
    routes.reserve(answer.pipelines->size());
    for (PipelineDefinition& p : *answer.pipelines)
      routes.push_back(BuildRoute(std::move(p), clock_));
    // Longest path_prefix first. The sort is stable, so equal lengths keep the answer's order; for
    // example, prefixes "/a" (length 2) and "/a/b" (length 4) end up with "/a/b" ahead of "/a".
    std::stable_sort(routes.begin(), routes.end(),
                     [](const proxy::Route& a, const proxy::Route& b) {
                       return a.matchers.path_prefix.size() > b.matchers.path_prefix.size();
                     });
    table->routes = std::move(routes);
  }
  // This runs even when there are no pipelines, so an empty answer clears reported_ and any
  // earlier problem is logged again if it returns.
  ReportProblems(proxy::CompileRoutes(*table));
  table->last_sync = proxy::SyncTime::Now(clock_);
  return table;
}

void RoutingSync::ReportProblems(std::vector<std::string> problems) {
  // Each answer repeats the whole configuration: a problem is told when it
  // first appears, not again with every heartbeat while it stays.
  for (const std::string& problem : problems) {
    // Example: the last table had problems {A, B} and the new one has {B, C}, so only C is logged
    // and reported_ becomes {B, C}; if A comes back later, it is logged again.
    if (std::find(reported_.begin(), reported_.end(), problem) == reported_.end()) {
      Logf("[Heartbeat] %s", problem.c_str());
    }
  }
  reported_ = std::move(problems);
}

proxy::Route BuildRoute(PipelineDefinition&& p, const Clock& clock) {
  proxy::Route r;
  if (p.sink.config) {
    // Without a sink config, or without an "endpointUrl" string in it, route_to and rewrite_path
    // stay empty.
    if (const std::string* endpoint = p.sink.config->GetString("endpointUrl")) {
      r.actions.route_to = *endpoint;
      r.actions.rewrite_path = EndpointPath(r.actions.route_to);
    }
  }
  // The sink config is read above, before it is moved into sink_config below; swapping those steps
  // would read a moved-from value.
  r.id = std::move(p.id);
  r.parser = std::move(p.parser);
  r.matchers.path_prefix = std::move(p.ingest_path);
  r.auth_enabled = std::move(p.auth_enabled);
  r.auth_token = std::move(p.auth_token);
  r.previous_auth_token = std::move(p.previous_auth_token);
  r.rate_limit_req_sec = p.rate_limit_req_sec;
  // A rate of 0 or less leaves limiter null.
  if (p.rate_limit_req_sec > 0) {
    // Every answer gets new, full buckets.
    r.limiter =
        std::make_shared<TokenBucket>(static_cast<double>(p.rate_limit_req_sec),
                                      TokenBucket::CapacityFor(p.rate_limit_req_sec), clock);
  }
  r.payload_processors = std::move(p.processors);
  r.sink_type = std::move(p.sink.type);
  r.sink_config = std::move(p.sink.config);
  r.secondary_sink_type = std::move(p.secondary_sink.type);
  r.secondary_sink_config = std::move(p.secondary_sink.config);
  return r;
}

std::string ShortenApiKey(std::string_view key) {
  // Only a tail short enough not to help a guess is shown.
  if (key.size() > 15) return "..." + std::string(key.substr(key.size() - 4));
  return "...";
}

std::string FormatBanner(const config::Config& config, std::string_view agent_name,
                         std::string_view environment_name, std::string_view deployment) {
  // Each label is padded to the same width, so every value starts in the same column.
  std::string out = "\n--------- VELKOR Agent Configuration ---------\n";
  auto line = [&out](std::string_view label, std::string_view value) {
    out.append(label);
    out.append(value);
    out.push_back('\n');
  };
  line("Agent ID:      ", config.agent_id);
  line("Agent Key:     ", ShortenApiKey(config.agent_api_key));
  line("Name:          ", agent_name);
  line("Environment:   ", environment_name);
  // For example, an interval of 30 prints "Sync Interval: 30s".
  line("Sync Interval: ", std::to_string(config.heartbeat_interval_sec) + "s");
  line("Deployment:    ", deployment);
  out.append("----------------------------------------------\n");
  return out;
}

}  // namespace velkor::sync
