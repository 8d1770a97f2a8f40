#pragma once
// Turns the outcome of each heartbeat exchange into the routing table: a good
// answer becomes a complete new table (published, then cached), a refused key
// publishes the deletion table, and an unreachable control plane on a cold
// start falls back to the cached table. Runs on the heartbeat thread only.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/result.h"
#include "config/config.h"
#include "proxy/metrics/metrics.h"
#include "proxy/state/routing_table.h"
#include "sync/answer_decoder.h"
#include "sync/cache.h"

namespace velkor::sync {

class RoutingSync {
 public:
  // `deployment` reports the deployment type for the banner.
  RoutingSync(const config::Config& config, proxy::ThreadSafeConfig& holder,
              proxy::Metrics& metrics, const RoutingCache& cache, const Clock& clock,
              std::function<std::string()> deployment);

  // No answer arrived (connect failure, time limit before the headers).
  void OnTransportFailure(const Error& error);
  // An answer's status line arrived; `body` is its whole body (read only
  // for 200).
  void OnAnswer(long status, std::string_view body);
  // A 200 answer whose body could not be read to the end.
  void OnBodyReadFailure(const Error& error);

  bool banner_printed() const { return banner_printed_; }

 private:
  std::shared_ptr<proxy::RoutingTable> BuildTable(HeartbeatResponse&& answer);
  // Logs the malformed pieces of a newly built table's pipelines that the
  // table before it did not have.
  void ReportProblems(std::vector<std::string> problems);
  // Cold start without an answer: publishes the cached table when it reads.
  void LoadCachedTable();
  // Counts a failed heartbeat; the first one while no table is held says
  // what that means for ingest.
  void NoteFailure();

  const config::Config& config_;
  proxy::ThreadSafeConfig& holder_;
  proxy::Metrics& metrics_;
  const RoutingCache& cache_;
  const Clock& clock_;
  std::function<std::string()> deployment_;
  bool banner_printed_ = false;
  std::vector<std::string> reported_;  // the problems of the last table built
  bool no_table_hint_logged_ = false;
};

// The API key as the banner shows it: "..." and the last 4 bytes for keys
// longer than 15 bytes, "..." alone otherwise.
std::string ShortenApiKey(std::string_view key);

// The configuration banner message (starts and ends with a line break).
std::string FormatBanner(const config::Config& config, std::string_view agent_name,
                         std::string_view environment_name, std::string_view deployment);

// The route for one pipeline of an answer, with a new full limiter when the
// rate is above 0. The limiter reads `clock`, which must outlive it.
proxy::Route BuildRoute(PipelineDefinition&& pipeline, const Clock& clock);

}  // namespace velkor::sync
