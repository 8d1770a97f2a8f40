/*
 * Drives RoutingSync through the three ways a heartbeat can end: an answer with a status and body,
 * a transport failure, and a body read failure. Each test checks what that leaves in the
 * ThreadSafeConfig holder, the cache file, the metrics registry and the captured log. The fixture
 * keeps one config, metrics, fake clock, cache file and log across several RoutingSync objects. A
 * second NewSync therefore acts like a restarted process reading what an earlier one wrote. Most
 * assertions compare whole log lines, so rewording a message means changing these tests.
 */
#include "sync/routing_sync.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "common/log.h"
#include "proxy/processors/processors.h"

namespace velkor::sync {
namespace {

class RoutingSyncTest : public ::testing::Test {
 protected:
  // The cache is read and written with this key; tests that switch it act as another agent's
  // process opening the same file.
  RoutingSyncTest() {
    config_.agent_api_key = "test-key-0123456789";
    config_.agent_id = "agent-1";
    config_.heartbeat_interval_sec = 30;
    // Every log line is appended to logs_ as it is written, which Logged and CountContaining then
    // search.
    SetLogCaptureForTesting([this](std::string_view m) { logs_.emplace_back(m); });
  }
  ~RoutingSyncTest() override {
    // The capture is removed first, so nothing logged after the fixture is gone writes into its
    // destroyed logs_ vector.
    SetLogCaptureForTesting(nullptr);
    // Removes the mkdtemp directory together with the cache file inside it.
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }

  // A fresh process's view: empty holder, no banner yet, same cache file.
  std::unique_ptr<RoutingSync> NewSync(proxy::ThreadSafeConfig& holder) {
    return std::make_unique<RoutingSync>(config_, holder, metrics_, cache_, clock_,
                                         [] { return std::string("binary"); });
  }
  // Matches a whole line exactly; CountContaining below counts lines that contain a substring
  // instead.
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
    // mkdtemp replaces the XXXXXX in place with a unique suffix and creates the directory, so each
    // test gets its own cache file.
    return ::mkdtemp(tmpl);
  }

  // Must stay declared before cache_: members are built in declaration order, and cache_'s path is
  // made from dir_.
  std::string dir_ = MakeTempDir();
  config::Config config_;
  proxy::Metrics metrics_;
  FakeClock clock_;
  RoutingCache cache_{dir_ + "/config"};
  std::vector<std::string> logs_;
};

// Three pipelines that exercise sorting and sinks. "/logs/app" must sort before its prefix
// "/logs", and the empty path last. The blackhole sink's endpointUrl is a number rather than text,
// and rate -1 asks for no limiter.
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
  // Set before the sync exists, to show that building the table reuses an existing registry entry
  // and leaves its buffer gauge at 77.
  metrics_.AdjustPipelineBuffer("long", 77);  // known from the log's start-up scan
  auto sync = NewSync(holder);
  sync->OnAnswer(200, kTwoPipelines);

  auto table = holder.Load();
  ASSERT_TRUE(table);
  EXPECT_EQ(table->account_status, "active");
  EXPECT_EQ(table->active_taps, std::vector<std::string>{"long"});
  EXPECT_FALSE(table->last_sync.is_zero);
  // last_sync is stamped from the fake clock's wall time at the moment of the answer.
  EXPECT_EQ(table->last_sync.unix_nanos, clock_.WallNanos());
  ASSERT_TRUE(table->routes);
  const auto& routes = *table->routes;
  // Routes are ordered by ingest path, longest first ("/logs/app", then "/logs", then ""), not in
  // answer order.
  ASSERT_EQ(routes.size(), 3u);
  EXPECT_EQ(routes[0].id, "long");
  EXPECT_EQ(routes[1].id, "short");
  EXPECT_EQ(routes[2].id, "none");
  EXPECT_EQ(routes[1].actions.route_to, "http://127.0.0.1:9/up/x?q=1");
  EXPECT_EQ(routes[1].actions.rewrite_path, "/up/x");
  // A blackhole sink whose endpointUrl is the number 7 gets neither a route target nor a rewrite.
  EXPECT_EQ(routes[0].actions.route_to, "");
  EXPECT_EQ(routes[0].actions.rewrite_path, "");
  ASSERT_TRUE(routes[1].limiter);
  EXPECT_EQ(routes[1].limiter->rate(), 5);
  // Burst capacity is 10 at rate 5 but 25 at rate 250, so capacity is not a fixed multiple of the
  // rate.
  EXPECT_EQ(routes[1].limiter->capacity(), 10);
  EXPECT_EQ(routes[0].limiter->capacity(), 25);
  // A rate of -1 leaves the route with no limiter at all.
  EXPECT_FALSE(routes[2].limiter);
  // Starts full: a burst of 10, then one token per 200 ms.
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(routes[1].limiter->Allow()) << i;
  EXPECT_FALSE(routes[1].limiter->Allow());
  // At 5 tokens per second one token takes 1e9 / 5 = 200,000,000 ns, so this advance refills
  // exactly one.
  clock_.Advance(200'000'000);
  EXPECT_TRUE(routes[1].limiter->Allow());

  // Registry entries exist for every pipeline; an existing one kept its gauge.
  EXPECT_EQ(metrics_.registry.Find("long")->buffer_size_bytes, 77);
  EXPECT_TRUE(metrics_.registry.Find("short"));
  EXPECT_TRUE(metrics_.registry.Find("none"));

  EXPECT_TRUE(Logged("[Heartbeat] Successfully synchronized 3 pipelines into routing table"));
  // The startup banner appears once, after the first good answer.
  EXPECT_EQ(CountContaining("VELKOR Agent Configuration"), 1);
  EXPECT_TRUE(sync->banner_printed());

  struct stat st {};
  ASSERT_EQ(::stat(cache_.path().c_str(), &st), 0);
  // The cache file is created readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto cached = cache_.Read(config_.agent_api_key);
  ASSERT_TRUE(cached.ok()) << cached.error().message;
  EXPECT_EQ(cached->agent_status, "active");
  ASSERT_TRUE(cached->routes);
  EXPECT_EQ(cached->routes->size(), 3u);
  // Limiters exist only in the live table and are not stored in the cache, so a cached route comes
  // back without one.
  EXPECT_FALSE((*cached->routes)[1].limiter);

  // Every answer builds new, full limiters; the banner is not printed again.
  sync->OnAnswer(200, kTwoPipelines);
  // Even an identical answer swaps in a new limiter object, so its tokens start again from a full
  // bucket.
  EXPECT_NE(holder.Load()->routes->at(1).limiter, routes[1].limiter);
  EXPECT_EQ(CountContaining("VELKOR Agent Configuration"), 1);
}

TEST_F(RoutingSyncTest, SingularAndEmptyAnswers) {
  proxy::ThreadSafeConfig holder;
  auto sync = NewSync(holder);
  sync->OnAnswer(200, R"({"pipelines": [{"id": "only"}]})");
  // One pipeline is written in the singular, and zero as "0 pipelines".
  EXPECT_TRUE(Logged("[Heartbeat] Successfully synchronized 1 pipeline into routing table"));
  sync->OnAnswer(200, R"({"pipelines": []})");
  EXPECT_TRUE(Logged("[Heartbeat] Successfully synchronized 0 pipelines into routing table"));
  // A literal JSON null counts as a good answer: it publishes a table with no routes and empty
  // statuses, yet still stamps last_sync.
  sync->OnAnswer(200, "null");
  auto table = holder.Load();
  ASSERT_TRUE(table);
  EXPECT_FALSE(table->routes);
  EXPECT_EQ(table->agent_status, "");
  EXPECT_FALSE(table->last_sync.is_zero);
}

TEST_F(RoutingSyncTest, RefusalsAndInvalidAnswersKeepOrReplaceTheTable) {
  proxy::ThreadSafeConfig holder;
  auto sync = NewSync(holder);
  // A cold start's 500 leaves the holder empty and does not try the cache.
  sync->OnAnswer(500, "");
  EXPECT_FALSE(holder.Load());
  EXPECT_TRUE(Logged("[Heartbeat] Control plane returned non-200 status: 500"));
  // Unlike a transport failure, a non-200 answer never reaches for the cache.
  EXPECT_EQ(CountContaining("local cache"), 0);

  sync->OnAnswer(200, kTwoPipelines);
  auto good = holder.Load();
  // A bool where text is expected fails the whole answer, and the holder keeps pointing at the
  // very same table object.
  sync->OnAnswer(200, R"({"pipelines": [{"id": "x", "auth_enabled": true}]})");
  EXPECT_EQ(holder.Load(), good);
  EXPECT_TRUE(
      Logged("[Heartbeat] Error unmarshaling routing table: json: cannot unmarshal bool "
             "into pipelines[0].auth_enabled of type string"));
  // An empty body with status 200 also leaves the earlier table in place.
  sync->OnAnswer(200, "");
  EXPECT_EQ(holder.Load(), good);
  sync->OnAnswer(503, "");
  EXPECT_EQ(holder.Load(), good);
  sync->OnBodyReadFailure(Error("timed out"));
  EXPECT_TRUE(Logged("[Heartbeat] Failed to read response body: timed out"));
  EXPECT_EQ(holder.Load(), good);

  // 401 differs from every other refusal: instead of keeping the old table, it publishes one
  // marked "deleted" with no routes and a zero last_sync.
  sync->OnAnswer(401, "");
  auto deleted = holder.Load();
  EXPECT_EQ(deleted->agent_status, "deleted");
  EXPECT_EQ(deleted->account_status, "");
  EXPECT_FALSE(deleted->routes);
  EXPECT_TRUE(deleted->last_sync.is_zero);
  // The cache still holds the last good table.
  EXPECT_EQ(cache_.Read(config_.agent_api_key)->agent_status, "active");
  // A network failure now keeps the deletion table.
  sync->OnTransportFailure(Error("connection refused"));
  EXPECT_EQ(holder.Load(), deleted);
  // There is no cache attempt, because the holder is no longer empty.
  EXPECT_EQ(CountContaining("local cache"), 0);
}

TEST_F(RoutingSyncTest, ColdStartFallsBackToTheCacheOnlyWhileEmpty) {
  {
    proxy::ThreadSafeConfig holder;
    // This one answer writes the cache under the test key; the holder and the sync are then
    // dropped.
    NewSync(holder)->OnAnswer(200, kTwoPipelines);
  }
  size_t registry_before = 0;
  // Counted now, so the later cache load can be shown to add no registry entries.
  metrics_.registry.ForEach(
      [&](const std::string&, proxy::PipelineMetrics&) { ++registry_before; });

  // Another key cannot open the file; the holder stays empty and the next
  // failure tries again.
  config_.agent_api_key = "another-key-0123456";
  proxy::ThreadSafeConfig other;
  auto wrong = NewSync(other);
  wrong->OnTransportFailure(Error("connection refused"));
  EXPECT_FALSE(other.Load());
  EXPECT_TRUE(Logged("[Heartbeat] Network request failed: connection refused"));
  EXPECT_TRUE(Logged("[Heartbeat] Attempting to load from local cache..."));
  EXPECT_TRUE(
      Logged("[Heartbeat] Failed to load local cache: cipher: message authentication failed"));
  wrong->OnTransportFailure(Error("connection refused"));
  // Each failure while the holder stays empty retries the cache, giving two attempts here.
  EXPECT_EQ(CountContaining("Attempting to load from local cache"), 2);

  config_.agent_api_key = "test-key-0123456789";
  proxy::ThreadSafeConfig holder;
  auto sync = NewSync(holder);
  sync->OnTransportFailure(Error("connection refused"));
  auto table = holder.Load();
  ASSERT_TRUE(table);
  EXPECT_TRUE(Logged(
      "[Heartbeat] Successfully loaded configuration from local cache. Offline mode active."));
  ASSERT_TRUE(table->routes);
  // The cached table keeps its sorted order, with "long" first.
  EXPECT_EQ(table->routes->front().id, "long");
  EXPECT_FALSE(table->routes->front().limiter);
  // Loading from the cache does not print the banner; only a good answer does.
  EXPECT_FALSE(sync->banner_printed());
  // Loading creates no registry entries.
  size_t registry_after = 0;
  metrics_.registry.ForEach([&](const std::string&, proxy::PipelineMetrics&) { ++registry_after; });
  EXPECT_EQ(registry_after, registry_before);

  // Once a table is held, failures leave it alone.
  sync->OnTransportFailure(Error("connection refused"));
  EXPECT_EQ(holder.Load(), table);
  // Three attempts in all: two with the wrong key and one that loaded. The failure while a table
  // is held adds none.
  EXPECT_EQ(CountContaining("Attempting to load from local cache"), 3);
}

// Pipelines are compiled when their table is built, from an answer or from the
// cache. A malformed piece is told once, when it first appears, not with every
// heartbeat while it stays.
TEST_F(RoutingSyncTest, MalformedPipelinePiecesAreToldOnceWhenTheTableIsBuilt) {
  constexpr char kAnswer[] = R"({"pipelines": [{"id": "p1", "parser": "Json",
      "processors": [{"type": "sampling", "config": {"sample_rate": "half"}},
                     {"type": "pii_scrubber", "config": {"targets": ["email"]}}]}]})";
  constexpr char kWorse[] = R"({"pipelines": [{"id": "p1", "parser": "jsn",
      "processors": [{"type": "sampling", "config": {"sample_rate": "half"}}]}]})";
  constexpr char kSampling[] =
      R"([Heartbeat] Pipeline p1: processor 1 ("sampling"): "sample_rate" is not a number)";
  constexpr char kParser[] =
      R"([Heartbeat] Pipeline p1: parser "jsn" is not known, records are not parsed)";
  proxy::ThreadSafeConfig holder;
  auto sync = NewSync(holder);
  sync->OnAnswer(200, kAnswer);
  const proxy::Route& route = holder.Load()->routes->front();
  ASSERT_TRUE(route.compiled);
  // The mixed-case "Json" is accepted as the JSON parser.
  EXPECT_EQ(route.compiled->parser, proxy::ParserKind::kJson);
  // The sampling processor with a non-numeric rate is left out and only pii_scrubber stays, so the
  // chain has one entry.
  EXPECT_EQ(route.compiled->chain.size(), 1u);
  EXPECT_TRUE(Logged(kSampling));

  sync->OnAnswer(200, kAnswer);
  sync->OnAnswer(200, kWorse);
  // Repeating kAnswer logs nothing new, and kWorse adds only its new parser problem, so each
  // message is counted once.
  EXPECT_EQ(CountContaining("sample_rate"), 1);
  EXPECT_EQ(CountContaining("jsn"), 1);
  EXPECT_TRUE(Logged(kParser));
  // Mended, then broken again: told again.
  sync->OnAnswer(200, R"({"pipelines": [{"id": "p1"}]})");
  sync->OnAnswer(200, kAnswer);
  // The plain "p1" answer clears the remembered problems, so kAnswer's sampling problem counts as
  // new and is logged a second time.
  EXPECT_EQ(CountContaining("sample_rate"), 2);

  // A table read back from the cache is compiled too, and its problems told.
  logs_.clear();
  proxy::ThreadSafeConfig cold;
  // The cache now holds the table built from the last kAnswer.
  NewSync(cold)->OnTransportFailure(Error("connection refused"));
  ASSERT_TRUE(cold.Load());
  ASSERT_TRUE(cold.Load()->routes->front().compiled);
  EXPECT_EQ(cold.Load()->routes->front().compiled->chain.size(), 1u);
  EXPECT_TRUE(Logged(kSampling));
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
  // The 500 is counted as a heartbeat failure, alongside the two transport failures, making three.
  sync->OnAnswer(500, "");
  sync->OnTransportFailure(Error("connection refused"));
  ASSERT_GE(logs_.size(), 4u);
  EXPECT_EQ(logs_[0], "[Heartbeat] Network request failed: connection refused");
  // The order is network failure, cache attempt, cache load failure, then the hint.
  EXPECT_EQ(logs_[3], kNoTable);  // after the cache attempt and its failure
  EXPECT_EQ(CountContaining("No routing table yet"), 1);
  EXPECT_EQ(metrics_.heartbeat.failures.load(), 3u);
  EXPECT_EQ(metrics_.heartbeat.successes.load(), 0u);

  // A distinct wall time, so the success timestamp can be checked as taken from the clock.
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
  // Two more failures, one for each 401, on top of the earlier three.
  EXPECT_EQ(metrics_.heartbeat.failures.load(), 5u);
}

TEST_F(RoutingSyncTest, NoEmptyTableHintWhileATableIsHeld) {
  // Shared by both syncs, so the second starts with the table the first published.
  proxy::ThreadSafeConfig holder;
  {
    auto first = NewSync(holder);
    first->OnAnswer(200, kTwoPipelines);  // also writes the cache
  }
  auto sync = NewSync(holder);
  // These failures find a table already held, so neither prints the empty-table hint.
  sync->OnTransportFailure(Error("connection refused"));
  sync->OnAnswer(500, "");
  proxy::ThreadSafeConfig cold;
  // A cold process whose cache read succeeds has no reason for the hint either.
  NewSync(cold)->OnTransportFailure(Error("connection refused"));  // the cache loads
  EXPECT_TRUE(cold.Load());
  EXPECT_EQ(CountContaining("No routing table yet"), 0);
}

}  // namespace
}  // namespace velkor::sync
