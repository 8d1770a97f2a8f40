#include "sync/routing_sync.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "common/log.h"

namespace velkor::sync {
namespace {

class RoutingSyncTest : public ::testing::Test {
 protected:
  RoutingSyncTest() {
    config_.AgentAPIKey = "test-key-0123456789";
    config_.AgentID = "agent-1";
    config_.HeartbeatIntervalSec = 30;
    SetLogCaptureForTesting([this](std::string_view m) { logs_.emplace_back(m); });
  }
  ~RoutingSyncTest() override {
    SetLogCaptureForTesting(nullptr);
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }

  // A fresh process's view: empty holder, no banner yet, same cache file.
  std::unique_ptr<RoutingSync> NewSync(proxy::ThreadSafeConfig& holder) {
    return std::make_unique<RoutingSync>(config_, holder, metrics_, cache_, clock_,
                                         [] { return std::string("binary"); });
  }
  bool Logged(std::string_view text) const {
    for (const auto& l : logs_) {
      if (l == text) return true;
    }
    return false;
  }
  int CountContaining(std::string_view text) const {
    int n = 0;
    for (const auto& l : logs_) n += l.find(text) != std::string::npos;
    return n;
  }

  static std::string MakeTempDir() {
    char tmpl[] = "/tmp/velkor-routing-sync-XXXXXX";
    return ::mkdtemp(tmpl);
  }

  std::string dir_ = MakeTempDir();
  config::Config config_;
  proxy::Metrics metrics_;
  FakeClock clock_;
  RoutingCache cache_{dir_ + "/config"};
  std::vector<std::string> logs_;
};

constexpr char kTwoPipelines[] = R"({
  "accountStatus": "active", "agentStatus": "active", "agentName": "edge", "environmentName": "dev",
  "pipelines": [
    {"id": "short", "ingest_path": "/logs", "rate_limit_req_sec": 5,
     "sink": {"type": "http_upstream", "config": {"endpointUrl": "http://127.0.0.1:9/up/x?q=1"}}},
    {"id": "long", "ingest_path": "/logs/app", "rate_limit_req_sec": 250,
     "sink": {"type": "blackhole", "config": {"endpointUrl": 7}}},
    {"id": "none", "ingest_path": "", "rate_limit_req_sec": -1}
  ],
  "active_taps": ["long"]})";

TEST_F(RoutingSyncTest, GoodAnswerBuildsSortsPublishesAndCaches) {
  proxy::ThreadSafeConfig holder;
  metrics_.AdjustPipelineBuffer("long", 77);  // known from the log's start-up scan
  auto sync = NewSync(holder);
  sync->OnAnswer(200, kTwoPipelines);

  auto table = holder.Load();
  ASSERT_TRUE(table);
  EXPECT_EQ(table->AccountStatus, "active");
  EXPECT_EQ(table->ActiveTaps, std::vector<std::string>{"long"});
  EXPECT_FALSE(table->LastSync.is_zero);
  EXPECT_EQ(table->LastSync.unix_nanos, clock_.WallNanos());
  ASSERT_TRUE(table->Routes);
  const auto& routes = *table->Routes;
  ASSERT_EQ(routes.size(), 3u);
  EXPECT_EQ(routes[0].ID, "long");
  EXPECT_EQ(routes[1].ID, "short");
  EXPECT_EQ(routes[2].ID, "none");
  EXPECT_EQ(routes[1].actions.RouteTo, "http://127.0.0.1:9/up/x?q=1");
  EXPECT_EQ(routes[1].actions.RewritePath, "/up/x");
  EXPECT_EQ(routes[0].actions.RouteTo, "");
  EXPECT_EQ(routes[0].actions.RewritePath, "");
  ASSERT_TRUE(routes[1].Limiter);
  EXPECT_EQ(routes[1].Limiter->rate(), 5);
  EXPECT_EQ(routes[1].Limiter->capacity(), 10);
  EXPECT_EQ(routes[0].Limiter->capacity(), 25);
  EXPECT_FALSE(routes[2].Limiter);
  // Starts full: a burst of 10, then one token per 200 ms.
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(routes[1].Limiter->Allow()) << i;
  EXPECT_FALSE(routes[1].Limiter->Allow());
  clock_.Advance(200'000'000);
  EXPECT_TRUE(routes[1].Limiter->Allow());

  // Registry entries exist for every pipeline; an existing one kept its gauge.
  EXPECT_EQ(metrics_.registry.Find("long")->BufferSizeBytes, 77);
  EXPECT_TRUE(metrics_.registry.Find("short"));
  EXPECT_TRUE(metrics_.registry.Find("none"));

  EXPECT_TRUE(Logged("[Heartbeat] Successfully synchronized 3 pipelines into routing table"));
  EXPECT_EQ(CountContaining("VELKOR Agent Configuration"), 1);
  EXPECT_TRUE(sync->banner_printed());

  struct stat st {};
  ASSERT_EQ(::stat(cache_.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto cached = cache_.readCache(config_.AgentAPIKey);
  ASSERT_TRUE(cached.ok()) << cached.error().message;
  EXPECT_EQ(cached->AgentStatus, "active");
  ASSERT_TRUE(cached->Routes);
  EXPECT_EQ(cached->Routes->size(), 3u);
  EXPECT_FALSE((*cached->Routes)[1].Limiter);

  // Every answer builds new, full limiters; the banner is not printed again.
  sync->OnAnswer(200, kTwoPipelines);
  EXPECT_NE(holder.Load()->Routes->at(1).Limiter, routes[1].Limiter);
  EXPECT_EQ(CountContaining("VELKOR Agent Configuration"), 1);
}

TEST_F(RoutingSyncTest, SingularAndEmptyAnswers) {
  proxy::ThreadSafeConfig holder;
  auto sync = NewSync(holder);
  sync->OnAnswer(200, R"({"pipelines": [{"id": "only"}]})");
  EXPECT_TRUE(Logged("[Heartbeat] Successfully synchronized 1 pipeline into routing table"));
  sync->OnAnswer(200, R"({"pipelines": []})");
  EXPECT_TRUE(Logged("[Heartbeat] Successfully synchronized 0 pipelines into routing table"));
  sync->OnAnswer(200, "null");
  auto table = holder.Load();
  ASSERT_TRUE(table);
  EXPECT_FALSE(table->Routes);
  EXPECT_EQ(table->AgentStatus, "");
  EXPECT_FALSE(table->LastSync.is_zero);
}

TEST_F(RoutingSyncTest, RefusalsAndInvalidAnswersKeepOrReplaceTheTable) {
  proxy::ThreadSafeConfig holder;
  auto sync = NewSync(holder);
  // A cold start's 500 leaves the holder empty and does not try the cache.
  sync->OnAnswer(500, "");
  EXPECT_FALSE(holder.Load());
  EXPECT_TRUE(Logged("[Heartbeat] Control plane returned non-200 status: 500"));
  EXPECT_EQ(CountContaining("local cache"), 0);

  sync->OnAnswer(200, kTwoPipelines);
  auto good = holder.Load();
  sync->OnAnswer(200, R"({"pipelines": [{"id": "x", "auth_enabled": true}]})");
  EXPECT_EQ(holder.Load(), good);
  EXPECT_TRUE(
      Logged("[Heartbeat] Error unmarshaling routing table: json: cannot unmarshal bool "
             "into pipelines[0].auth_enabled of type string"));
  sync->OnAnswer(200, "");
  EXPECT_EQ(holder.Load(), good);
  sync->OnAnswer(503, "");
  EXPECT_EQ(holder.Load(), good);
  sync->OnBodyReadFailure(Error("timed out"));
  EXPECT_TRUE(Logged("[Heartbeat] Failed to read response body: timed out"));
  EXPECT_EQ(holder.Load(), good);

  sync->OnAnswer(401, "");
  auto deleted = holder.Load();
  EXPECT_EQ(deleted->AgentStatus, "deleted");
  EXPECT_EQ(deleted->AccountStatus, "");
  EXPECT_FALSE(deleted->Routes);
  EXPECT_TRUE(deleted->LastSync.is_zero);
  // The cache still holds the last good table.
  EXPECT_EQ(cache_.readCache(config_.AgentAPIKey)->AgentStatus, "active");
  // A network failure now keeps the deletion table.
  sync->OnTransportFailure(Error("connection refused"));
  EXPECT_EQ(holder.Load(), deleted);
  EXPECT_EQ(CountContaining("local cache"), 0);
}

TEST_F(RoutingSyncTest, ColdStartFallsBackToTheCacheOnlyWhileEmpty) {
  {
    proxy::ThreadSafeConfig holder;
    NewSync(holder)->OnAnswer(200, kTwoPipelines);
  }
  size_t registry_before = 0;
  metrics_.registry.ForEach(
      [&](const std::string&, proxy::PipelineMetrics&) { ++registry_before; });

  // Another key cannot open the file; the holder stays empty and the next
  // failure tries again.
  config_.AgentAPIKey = "another-key-0123456";
  proxy::ThreadSafeConfig other;
  auto wrong = NewSync(other);
  wrong->OnTransportFailure(Error("connection refused"));
  EXPECT_FALSE(other.Load());
  EXPECT_TRUE(Logged("[Heartbeat] Network request failed: connection refused"));
  EXPECT_TRUE(Logged("[Heartbeat] Attempting to load from local cache..."));
  EXPECT_TRUE(
      Logged("[Heartbeat] Failed to load local cache: cipher: message authentication failed"));
  wrong->OnTransportFailure(Error("connection refused"));
  EXPECT_EQ(CountContaining("Attempting to load from local cache"), 2);

  config_.AgentAPIKey = "test-key-0123456789";
  proxy::ThreadSafeConfig holder;
  auto sync = NewSync(holder);
  sync->OnTransportFailure(Error("connection refused"));
  auto table = holder.Load();
  ASSERT_TRUE(table);
  EXPECT_TRUE(Logged(
      "[Heartbeat] Successfully loaded configuration from local cache. Offline mode active."));
  ASSERT_TRUE(table->Routes);
  EXPECT_EQ(table->Routes->front().ID, "long");
  EXPECT_FALSE(table->Routes->front().Limiter);
  EXPECT_FALSE(sync->banner_printed());
  // Loading creates no registry entries.
  size_t registry_after = 0;
  metrics_.registry.ForEach([&](const std::string&, proxy::PipelineMetrics&) { ++registry_after; });
  EXPECT_EQ(registry_after, registry_before);

  // Once a table is held, failures leave it alone.
  sync->OnTransportFailure(Error("connection refused"));
  EXPECT_EQ(holder.Load(), table);
  EXPECT_EQ(CountContaining("Attempting to load from local cache"), 3);
}

TEST_F(RoutingSyncTest, HintsFollowTheMessagesTheyExplain) {
  constexpr char kNoTable[] =
      "[Heartbeat] No routing table yet: every ingest request is answered "
      "404 until a heartbeat succeeds or a cached table can be read";
  constexpr char kRefused[] =
      "[Heartbeat] The control plane refused the agent's key: check VELKOR_AGENT_API_KEY. Ingest "
      "requests are answered 503 until a heartbeat succeeds";
  proxy::ThreadSafeConfig holder;
  auto sync = NewSync(holder);
  // No cache file yet: the first failure says what an empty table means, once.
  sync->OnTransportFailure(Error("connection refused"));
  sync->OnAnswer(500, "");
  sync->OnTransportFailure(Error("connection refused"));
  ASSERT_GE(logs_.size(), 4u);
  EXPECT_EQ(logs_[0], "[Heartbeat] Network request failed: connection refused");
  EXPECT_EQ(logs_[3], kNoTable);  // after the cache attempt and its failure
  EXPECT_EQ(CountContaining("No routing table yet"), 1);
  EXPECT_EQ(metrics_.heartbeat.failures.load(), 3u);
  EXPECT_EQ(metrics_.heartbeat.successes.load(), 0u);

  clock_.SetWall(1'765'000'000'000'000'000);
  sync->OnAnswer(200, kTwoPipelines);
  EXPECT_EQ(metrics_.heartbeat.successes.load(), 1u);
  EXPECT_EQ(metrics_.heartbeat.last_success_unix_nanos.load(), 1'765'000'000'000'000'000);

  // Each 401 is followed by the hint naming the variable.
  logs_.clear();
  sync->OnAnswer(401, "");
  sync->OnAnswer(401, "");
  EXPECT_EQ(logs_, (std::vector<std::string>{
                       "[Heartbeat] Control plane returned non-200 status: 401", kRefused,
                       "[Heartbeat] Control plane returned non-200 status: 401", kRefused}));
  EXPECT_EQ(metrics_.heartbeat.failures.load(), 5u);
}

TEST_F(RoutingSyncTest, NoEmptyTableHintWhileATableIsHeld) {
  proxy::ThreadSafeConfig holder;
  {
    auto first = NewSync(holder);
    first->OnAnswer(200, kTwoPipelines);  // also writes the cache
  }
  auto sync = NewSync(holder);
  sync->OnTransportFailure(Error("connection refused"));
  sync->OnAnswer(500, "");
  proxy::ThreadSafeConfig cold;
  NewSync(cold)->OnTransportFailure(Error("connection refused"));  // the cache loads
  EXPECT_TRUE(cold.Load());
  EXPECT_EQ(CountContaining("No routing table yet"), 0);
}

}  // namespace
}  // namespace velkor::sync
