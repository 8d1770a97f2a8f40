#include "proxy/state/routing_table.h"

#include <gtest/gtest.h>

#include "common/json.h"
#include "proxy/processors/processors.h"

namespace velkor::proxy {
namespace {

constexpr int64_t kSecond = 1'000'000'000;
constexpr int64_t kSevenDays = 604'800 * kSecond;

json::Object ObjectOf(std::string_view text) { return json::Parse(text)->AsObject(); }

RoutingTable FullTable() {
  RoutingTable t;
  t.account_status = "active";
  t.agent_status = "running";
  Route full;
  full.id = "p1";
  full.parser = "Apache Access";
  full.matchers = {"/logs/app", "example.com"};
  full.actions = {"https://sink.example/in?a=1", "/in"};
  full.auth_enabled = "true";
  full.auth_token = "tok<1>";
  full.previous_auth_token = "old";
  full.rate_limit_req_sec = 100;
  full.limiter = std::make_shared<TokenBucket>(100, 10);
  full.payload_processors = std::vector<PayloadProcessor>{
      {"sampling", ObjectOf(R"({"sample_rate":0.25})")},
      {"filter_drop", std::nullopt},
      {"field_mutator", json::Object()},
  };
  full.sink_type = "webhook";
  full.sink_config =
      ObjectOf(R"({"endpointUrl":"https://sink.example/in?a=1&b=2","batch":{"z":1,"a":[2]}})");
  full.secondary_sink_type = "aws_s3";
  full.secondary_sink_config = ObjectOf(R"({"bucketName":"b"})");
  Route bare;  // every optional field empty
  bare.payload_processors = std::vector<PayloadProcessor>{};
  bare.sink_config = json::Object();
  t.routes = std::vector<Route>{full, bare};
  t.last_sync.is_zero = false;
  t.last_sync.unix_nanos = 1'700'000'000'123'456'789;
  t.last_sync.utc_offset_seconds = 3600;
  t.last_sync.mono_nanos = 5;
  t.active_taps = std::vector<std::string>{"p1", "p9"};
  return t;
}

TEST(RoutingTableJsonTest, WritesTheCacheFormExactly) {
  EXPECT_EQ(
      ToJson(FullTable()),
      R"({"account_status":"active","agent_status":"running","routes":[)"
      R"({"id":"p1","parser":"Apache Access","matchers":{"path_prefix":"/logs/app","host":"example.com"},)"
      R"("actions":{"route_to":"https://sink.example/in?a=1","rewrite_path":"/in"},"auth_enabled":"true",)"
      R"("auth_token":"tok\u003c1\u003e","previous_auth_token":"old","rate_limit_req_sec":100,)"
      R"("payload_processors":[{"type":"sampling","config":{"sample_rate":0.25}},)"
      R"({"type":"filter_drop","config":null},{"type":"field_mutator","config":{}}],)"
      R"("sink_type":"webhook","sink_config":{"batch":{"a":[2],"z":1},)"
      R"("endpointUrl":"https://sink.example/in?a=1\u0026b=2"},"secondary_sink_type":"aws_s3",)"
      R"("secondary_sink_config":{"bucketName":"b"}},)"
      R"({"matchers":{},"actions":{},"payload_processors":[]}],)"
      R"("last_sync":"2023-11-14T23:13:20.123456789+01:00","active_taps":["p1","p9"]})");

  // The compiled form sits beside its source and is never written.
  RoutingTable compiled = FullTable();
  CompileRoutes(compiled);
  ASSERT_TRUE(compiled.routes->front().compiled);
  EXPECT_EQ(ToJson(compiled), ToJson(FullTable()));

  EXPECT_EQ(ToJson(RoutingTable{}), R"({"account_status":"","agent_status":"","routes":null,)"
                                    R"("last_sync":"0001-01-01T00:00:00Z","active_taps":null})");

  RoutingTable no_processors;
  no_processors.routes = std::vector<Route>{Route{}};
  no_processors.routes->front().id = "x";
  EXPECT_EQ(ToJson(no_processors),
            R"({"account_status":"","agent_status":"","routes":[{"id":"x","matchers":{},)"
            R"("actions":{},"payload_processors":null}],"last_sync":"0001-01-01T00:00:00Z",)"
            R"("active_taps":null})");
}

TEST(RoutingTableJsonTest, ReadsBackWhatItWrote) {
  const RoutingTable original = FullTable();
  const std::string text = ToJson(original);
  Result<RoutingTable> back = RoutingTableFromJson(text);
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(ToJson(*back), text);

  EXPECT_EQ(back->account_status, "active");
  ASSERT_TRUE(back->routes && back->routes->size() == 2);
  const Route& r = back->routes->front();
  EXPECT_EQ(r.rate_limit_req_sec, 100);
  EXPECT_EQ(r.limiter, nullptr);  // limiters are never stored
  EXPECT_EQ(r.matchers.host, "example.com");
  EXPECT_EQ(r.actions.rewrite_path, "/in");
  ASSERT_TRUE(r.payload_processors && r.payload_processors->size() == 3);
  EXPECT_FALSE((*r.payload_processors)[1].config.has_value());
  EXPECT_TRUE((*r.payload_processors)[2].config.has_value());
  EXPECT_TRUE(*r.sink_config == *original.routes->front().sink_config);
  const Route& bare = back->routes->back();
  EXPECT_TRUE(bare.payload_processors && bare.payload_processors->empty());
  EXPECT_FALSE(bare.sink_config.has_value());  // an empty map is not written
  EXPECT_EQ(back->last_sync.unix_nanos, original.last_sync.unix_nanos);
  EXPECT_EQ(back->last_sync.utc_offset_seconds, 3600);
  EXPECT_FALSE(back->last_sync.mono_nanos.has_value());
  EXPECT_EQ(*back->active_taps, *original.active_taps);

  Result<RoutingTable> empty = RoutingTableFromJson(ToJson(RoutingTable{}));
  ASSERT_TRUE(empty.ok());
  EXPECT_FALSE(empty->routes.has_value());
  EXPECT_TRUE(empty->last_sync.is_zero);
}

TEST(RoutingTableJsonTest, ReadingIgnoresUnknownKeysAndNulls) {
  Result<RoutingTable> t = RoutingTableFromJson(
      R"({"agent_status":"deleted","extra":{"deep":[1]},"account_status":null,"last_sync":null,)"
      R"("routes":[null,{"id":"a","matchers":null,"future":true,"sink_config":null,)"
      R"("payload_processors":[null,{"type":"sampling"}]}],"active_taps":[null,"a"]})");
  ASSERT_TRUE(t.ok()) << t.error().message;
  EXPECT_EQ(t->agent_status, "deleted");
  EXPECT_EQ(t->account_status, "");
  EXPECT_TRUE(t->last_sync.is_zero);
  ASSERT_EQ(t->routes->size(), 2u);
  EXPECT_EQ(t->routes->at(0).id, "");
  const Route& a = t->routes->at(1);
  EXPECT_EQ(a.id, "a");
  EXPECT_FALSE(a.sink_config.has_value());
  ASSERT_EQ(a.payload_processors->size(), 2u);
  EXPECT_EQ(a.payload_processors->at(1).type, "sampling");
  EXPECT_FALSE(a.payload_processors->at(1).config.has_value());
  EXPECT_EQ(*t->active_taps, (std::vector<std::string>{"", "a"}));
  EXPECT_TRUE(t->IsTapActive("a"));
  EXPECT_FALSE(t->IsTapActive("b"));
}

TEST(RoutingTableJsonTest, WrongTypesAreErrors) {
  const char* kCases[] = {
      R"([])",
      R"({"account_status":1})",
      R"({"routes":{}})",
      R"({"routes":[1]})",
      R"({"routes":[{"matchers":"x"}]})",
      R"({"routes":[{"matchers":{"host":false}}]})",
      R"({"routes":[{"rate_limit_req_sec":1.5}]})",
      R"({"routes":[{"rate_limit_req_sec":"100"}]})",
      R"({"routes":[{"rate_limit_req_sec":1e19}]})",
      R"({"routes":[{"sink_config":[]}]})",
      R"({"routes":[{"payload_processors":[{"config":"x"}]}]})",
      R"({"active_taps":[1]})",
      R"({"last_sync":5})",
      R"({"last_sync":"yesterday"})",
      R"({"routes":[)",
  };
  for (const char* c : kCases) EXPECT_FALSE(RoutingTableFromJson(c).ok()) << c;
}

TEST(SyncTimeTest, Rfc3339) {
  struct Case {
    int64_t unix_nanos;
    int32_t offset;
    const char* text;
  };
  const Case kCases[] = {
      {1'700'000'000'123'456'789, 0, "2023-11-14T22:13:20.123456789Z"},
      {1'700'000'000'120'000'000, 0, "2023-11-14T22:13:20.12Z"},
      {1'700'000'000'000'000'000, 3600, "2023-11-14T23:13:20+01:00"},
      {1'700'000'000'000'000'000, -19800, "2023-11-14T16:43:20-05:30"},
      {-1, 0, "1969-12-31T23:59:59.999999999Z"},
      {951'782'400'000'000'000, 0, "2000-02-29T00:00:00Z"},
  };
  for (const Case& c : kCases) {
    SyncTime t;
    t.is_zero = false;
    t.unix_nanos = c.unix_nanos;
    t.utc_offset_seconds = c.offset;
    EXPECT_EQ(t.ToRfc3339(), c.text);
    Result<SyncTime> back = SyncTime::ParseRfc3339(c.text);
    ASSERT_TRUE(back.ok()) << c.text;
    EXPECT_FALSE(back->is_zero);
    EXPECT_EQ(back->unix_nanos, c.unix_nanos) << c.text;
    EXPECT_EQ(back->utc_offset_seconds, c.offset) << c.text;
  }
  EXPECT_EQ(SyncTime{}.ToRfc3339(), "0001-01-01T00:00:00Z");
  EXPECT_TRUE(SyncTime::ParseRfc3339("0001-01-01T00:00:00Z")->is_zero);
  EXPECT_TRUE(SyncTime::ParseRfc3339("0001-01-01T01:00:00+01:00")->is_zero);
  EXPECT_EQ(SyncTime::ParseRfc3339("2023-11-14T22:13:20.1234567891Z")->unix_nanos,
            1'700'000'000'123'456'789);

  const char* kInvalid[] = {
      "2023-02-29T00:00:00Z", "2023-11-14T24:00:00Z",  "2023-11-14 22:13:20Z",
      "2023-11-14T22:13:20",  "2023-11-14T22:13:20.Z", "2023-11-14T22:13:20+0100",
      "2023-11-14T22:13:20z", "2023-11-14T22:13:20Zx", "9999-01-01T00:00:00Z",
  };
  for (const char* text : kInvalid) EXPECT_FALSE(SyncTime::ParseRfc3339(text).ok()) << text;
}

TEST(RoutingTableTest, PassThroughAfterMoreThanSevenDays) {
  FakeClock clock;
  RoutingTable never;
  clock.Advance(100 * kSevenDays);
  EXPECT_FALSE(never.IsPassThrough(clock));

  RoutingTable fresh;
  fresh.last_sync = SyncTime::Now(clock);
  clock.Advance(kSevenDays);
  EXPECT_FALSE(fresh.IsPassThrough(clock));
  clock.Advance(1);
  EXPECT_TRUE(fresh.IsPassThrough(clock));

  // A table built here follows the monotonic clock, whatever the wall clock does.
  FakeClock jumpy;
  RoutingTable built;
  built.last_sync = SyncTime::Now(jumpy);
  jumpy.SetWall(jumpy.WallNanos() + 2 * kSevenDays);
  EXPECT_FALSE(built.IsPassThrough(jumpy));

  // A table read back has no monotonic reading and follows the wall clock.
  Result<RoutingTable> cached = RoutingTableFromJson(ToJson(built));
  ASSERT_TRUE(cached.ok());
  FakeClock later(built.last_sync.unix_nanos + kSevenDays);
  EXPECT_FALSE(cached->IsPassThrough(later));
  later.SetWall(later.WallNanos() + 1);
  EXPECT_TRUE(cached->IsPassThrough(later));
}

TEST(RoutingTableTest, FindRouteTakesTheFirstWithTheId) {
  RoutingTable t;
  EXPECT_EQ(t.FindRoute("a"), nullptr);
  t.routes = std::vector<Route>(3);
  (*t.routes)[0].id = "b";
  (*t.routes)[1].id = "a";
  (*t.routes)[2].id = "a";
  EXPECT_EQ(t.FindRoute("a"), &(*t.routes)[1]);
  EXPECT_EQ(t.FindRoute("c"), nullptr);
}

}  // namespace
}  // namespace velkor::proxy
