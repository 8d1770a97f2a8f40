// The body phase of the ingest handler: raw and record paths, dispatch, counters.
#include "proxy/engine/payload.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/json.h"
#include "proxy/engine/json_elements.h"
#include "support/memory_ports.h"

namespace velkor::proxy {
namespace {

json::Object ParseObject(std::string_view text) {
  Result<json::Value> v = json::Parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v->AsObject();
}

class PayloadTest : public ::testing::Test {
 protected:
  PayloadTest() {
    route_.ID = "p1";
    route_.Parser = "json";
    route_.SinkType = "http_upstream";
    metrics_.registry.InsertIfAbsent("p1");
  }

  // Sends one body through the handler with the current table and route.
  std::string Send(std::string body, std::string_view path = "/logs") {
    auto table = std::make_shared<RoutingTable>(table_);
    table->Routes = std::vector<Route>{route_};
    AdmittedRequest admitted;
    admitted.table = table;
    admitted.route = &table->Routes->front();
    PayloadHandler handler(metrics_, store_, taps_, clock_);
    ServerResponse response = handler.Handle(admitted, path, body);
    status_ = response.status();
    headers_ = response.headers();
    return std::string(response.body());
  }

  void AddProcessor(std::string type, std::string_view config) {
    if (!route_.PayloadProcessors) route_.PayloadProcessors.emplace();
    route_.PayloadProcessors->push_back({std::move(type), ParseObject(config)});
  }
  std::string OnlyPayload() {
    auto stored = store_.Stored();
    EXPECT_EQ(stored.size(), 1u);
    return stored.empty() ? "" : stored[0].payload;
  }
  PipelineMetrics& pipeline() { return *metrics_.registry.Find("p1"); }

  FakeClock clock_;
  Metrics metrics_;
  testing::MemoryStore store_;
  testing::MemoryTaps taps_;
  RoutingTable table_;
  Route route_;
  unsigned status_ = 0;
  std::vector<std::pair<std::string, std::string>> headers_;
};

constexpr std::string_view kOk = R"({"status": "ok"})";
constexpr std::string_view kFiltered = R"({"status": "filtered"})";

TEST_F(PayloadTest, RawRouteStoresTheBodyByteForByte) {
  route_.Parser = "Raw";
  const std::string body = "  not json {\xff\n";
  EXPECT_EQ(Send(body), kOk);
  EXPECT_EQ(OnlyPayload(), body);
  EXPECT_EQ(metrics_.totals.totalRoutedLogs.load(), 1u);
  EXPECT_EQ(metrics_.totals.totalRoutedLogBytes.load(), body.size());
  EXPECT_EQ(pipeline().RoutedLogBytes.load(), body.size());
  EXPECT_TRUE(taps_.taps.empty());
}

TEST_F(PayloadTest, RawRouteWhileAnyTapIsActiveStoresRecords) {
  route_.Parser = "raw";
  table_.ActiveTaps = std::vector<std::string>{"another-pipeline"};
  EXPECT_EQ(Send("plain <text>"), kOk);
  EXPECT_EQ(OnlyPayload(), R"([{"message":"plain \u003ctext\u003e"}])");
}

TEST_F(PayloadTest, EmptyBodyIsStoredEmptyAndCounted) {
  EXPECT_EQ(Send(""), kOk);
  EXPECT_EQ(OnlyPayload(), "");
  EXPECT_EQ(metrics_.totals.totalRoutedLogs.load(), 1u);
  EXPECT_EQ(metrics_.totals.totalRoutedLogBytes.load(), 0u);
}

TEST_F(PayloadTest, PassThroughTableForwardsUnparsedAndTapsRawPayload) {
  AddProcessor("field_mutator", R"({"actions":[{"action_type":"delete","target_field":"a"}]})");
  table_.ActiveTaps = std::vector<std::string>{"p1"};
  table_.LastSync.is_zero = false;
  table_.LastSync.unix_nanos = clock_.WallNanos() - 8 * 86400 * 1000000000LL;
  const std::string body = R"({"a": 1, "message": "{\"x\":2}"})";
  EXPECT_EQ(Send(body), kOk);
  EXPECT_EQ(OnlyPayload(), body);
  ASSERT_EQ(taps_.taps.size(), 1u);
  EXPECT_EQ(taps_.taps[0].second,
            json::Write(json::Value(
                ParseObject(R"({"raw_payload": "{\"a\": 1, \"message\": \"{\\\"x\\\":2}\"}"})"))));
}

TEST_F(PayloadTest, BodyShapes) {
  struct Case {
    std::string body;
    std::string stored;
  } cases[] = {
      {R"( {"b":1,"a":{"d":2,"c":3}} )", R"([{"a":{"c":3,"d":2},"b":1}])"},
      {R"([{"n":1},{"n":2},{"n":3}])", R"([{"n":1},{"n":2},{"n":3}])"},
      // Newline-delimited objects are not one JSON value: one message record.
      {"{\"n\":1}\n{\"n\":2}\n", R"([{"message":"{\"n\":1}\n{\"n\":2}\n"}])"},
      // Elements that are not objects are skipped; null stays a null record.
      {R"([1, "s", {"n":1}, null, [2]])", R"([{"n":1},null])"},
      {"1e400", R"([{"message":"1e400"}])"},
  };
  for (const Case& c : cases) {
    store_.stored.clear();
    EXPECT_EQ(Send(c.body), kOk) << c.body;
    EXPECT_EQ(OnlyPayload(), c.stored) << c.body;
  }
}

TEST_F(PayloadTest, NothingKeptIsFilteredWithoutCounters) {
  for (std::string body : {"[1, 2, 3]", "[]", "[\"a\"]"}) {
    EXPECT_EQ(Send(body), kFiltered) << body;
  }
  EXPECT_TRUE(store_.Stored().empty());
  EXPECT_EQ(metrics_.totals.totalRoutedLogs.load(), 0u);
  EXPECT_EQ(metrics_.totals.totalFilteredLogs.load(), 0u);
}

TEST_F(PayloadTest, MessageParsingAndMerge) {
  struct Case {
    std::string parser;
    std::string body;
    std::string stored;
  } cases[] = {
      // All four message keys go once a parser yields fields.
      {"logfmt", R"({"message":"level=info msg=started","log":"x","MESSAGE":"y","keep":1})",
       R"([{"keep":1,"level":"info","msg":"started"}])"},
      // "message" is not a string: "log" is parsed.
      {"logfmt", R"({"message":{"a":1},"log":"k=v"})", R"([{"k":"v"}])"},
      // An empty "message" is the message text: nothing is parsed.
      {"logfmt", R"({"message":"","log":"k=v"})", R"([{"log":"k=v","message":""}])"},
      {"json", R"({"message":"{\"x\":1,\"y\":[2]}","z":0})", R"([{"x":1,"y":[2],"z":0}])"},
      {"json", R"({"message":"[1,2]"})", R"([{"message":"[1,2]"}])"},
      {"json", R"({"message":"null"})", R"([{"message":"null"}])"},
      {"Apache Access", R"({"msg":"1.2.3.4 - - [d] \"GET / HTTP/1.1\" 200 5"})",
       R"([{"authuser":"-","bytes":"5","date":"d","ident":"-","ip":"1.2.3.4","referer":"","request":"GET / HTTP/1.1","status":"200","user_agent":""}])"},
      {"syslog", R"({"message":"not syslog"})", R"([{"message":"not syslog"}])"},
      {"unknown", R"({"message":"k=v"})", R"([{"message":"k=v"}])"},
  };
  for (const Case& c : cases) {
    route_.Parser = c.parser;
    store_.stored.clear();
    EXPECT_EQ(Send(c.body), kOk) << c.body;
    EXPECT_EQ(OnlyPayload(), c.stored) << c.parser << " " << c.body;
  }
}

TEST_F(PayloadTest, TapSeesTheParsedRecordBeforeProcessing) {
  route_.Parser = "logfmt";
  table_.ActiveTaps = std::vector<std::string>{"p1"};
  AddProcessor("field_mutator", R"({"actions":[{"action_type":"mask","target_field":"user"}]})");
  EXPECT_EQ(Send(R"([{"message":"user=bob"}, null])"), kOk);
  EXPECT_EQ(OnlyPayload(), R"([{"user":"********"},null])");
  ASSERT_EQ(taps_.taps.size(), 2u);
  EXPECT_EQ(taps_.taps[0].second, R"({"user":"bob"})");
  EXPECT_EQ(taps_.taps[1].second, "null");
}

TEST_F(PayloadTest, DroppedRecordsGoToTheSecondarySinkAsTheyArrived) {
  route_.SecondarySinkType = "aws_s3";
  AddProcessor("field_mutator",
               R"({"actions":[{"action_type":"add","target_field":"x","new_value":1}]})");
  AddProcessor("filter_drop", R"({"filters":[{"field":"level","operator":"eq","value":"debug"}]})");
  const std::string body = R"([ {"level": "debug", "n": 1} , {"level":"info"}, {"level":"debug"}])";
  EXPECT_EQ(Send(body), kOk);
  auto stored = store_.Stored();
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored[0].dest_type, "aws_s3");
  EXPECT_EQ(stored[0].payload, R"({"level": "debug", "n": 1})");
  EXPECT_EQ(stored[1].payload, R"({"level":"debug"})");
  EXPECT_EQ(stored[2].dest_type, "http_upstream");
  EXPECT_EQ(stored[2].payload, R"([{"level":"info","x":1}])");
  EXPECT_EQ(metrics_.totals.totalFilteredLogs.load(), 2u);
  EXPECT_EQ(pipeline().FilteredLogs.load(), 2u);
  EXPECT_EQ(metrics_.totals.totalRoutedLogs.load(), 1u);
}

TEST_F(PayloadTest, AllDroppedIsFilteredAndBlackholeSecondaryStoresNothing) {
  route_.SecondarySinkType = "blackhole";
  AddProcessor("sampling", R"({"sample_rate":0})");
  EXPECT_EQ(Send(R"([{"a":1},{"a":2}])"), kFiltered);
  EXPECT_TRUE(store_.Stored().empty());
  EXPECT_EQ(metrics_.totals.totalFilteredLogs.load(), 2u);
  EXPECT_EQ(metrics_.totals.totalRoutedLogs.load(), 0u);
}

TEST_F(PayloadTest, BlackholeIsRoutedWithoutStoring) {
  route_.SinkType = "blackhole";
  route_.SecondarySinkType = "webhook";
  AddProcessor("filter_drop", R"({"filters":[{"field":"drop","operator":"exists"}]})");
  EXPECT_EQ(Send(R"([{"drop":true},{"keep":1}])"), R"({"status": "routed"})");
  auto stored = store_.Stored();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].dest_type, "webhook");
  EXPECT_EQ(metrics_.totals.totalRoutedLogs.load(), 1u);
  EXPECT_EQ(pipeline().RoutedLogs.load(), 1u);
}

TEST_F(PayloadTest, UnstoredPayloadIsAnsweredUnavailable) {
  store_.fail = true;
  for (std::string parser : {"raw", "json"}) {
    route_.Parser = parser;
    EXPECT_EQ(Send("{\"a\":1}"), R"({"error": "Service Unavailable"})");
    EXPECT_EQ(status_, 503u);
  }
  EXPECT_EQ(metrics_.totals.totalFailedLogs.load(), 2u);
  EXPECT_EQ(pipeline().FailedLogs.load(), 2u);
  EXPECT_EQ(metrics_.totals.totalRoutedLogs.load(), 0u);
  EXPECT_TRUE(headers_.empty());
}

TEST_F(PayloadTest, StoreAtItsCapAsksClientsToRetryLater) {
  store_.full = true;
  for (std::string parser : {"raw", "json"}) {
    route_.Parser = parser;
    EXPECT_EQ(Send("{\"a\":1}"), R"({"error": "Service Unavailable"})");
    EXPECT_EQ(status_, 503u);
    EXPECT_EQ(headers_, (std::vector<std::pair<std::string, std::string>>{{"Retry-After", "5"}}));
  }
  EXPECT_EQ(metrics_.totals.totalFailedLogs.load(), 2u);
  EXPECT_EQ(pipeline().FailedLogs.load(), 2u);
  EXPECT_TRUE(store_.Stored().empty());
}

TEST_F(PayloadTest, DeepRecordsThroughScrubberAndFilter) {
  AddProcessor("pii_scrubber", R"({"targets":["email","name"]})");
  AddProcessor("filter_drop", R"({"filters":[{"field":"a","operator":"contains","value":"zzz"}]})");
  std::string body;
  for (int i = 0; i < 9999; ++i) body += "{\"a\":";
  body += "\"x@example.com\"";
  for (int i = 0; i < 9999; ++i) body += "}";
  EXPECT_EQ(Send(body), kOk);
  std::string stored = OnlyPayload();
  EXPECT_NE(stored.find("\"***\""), std::string::npos);
}

TEST(SplitArrayElementsTest, KeepsEachItemsOwnText) {
  auto items = SplitArrayElements(R"( [ {"a": "],}"} ,1, "x\"]" ,[ [] ], null ] )");
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(items[0], R"({"a": "],}"})");
  EXPECT_EQ(items[1], "1");
  EXPECT_EQ(items[2], R"("x\"]")");
  EXPECT_EQ(items[3], "[ [] ]");
  EXPECT_EQ(items[4], "null");
  EXPECT_TRUE(SplitArrayElements("[]").empty());
}

TEST(NormalizeParserTest, LowercasesAndJoinsWithUnderscores) {
  EXPECT_EQ(NormalizeParser("Apache Access"), ParserKind::kApacheAccess);
  EXPECT_EQ(NormalizeParser("JSON"), ParserKind::kJson);
  EXPECT_EQ(NormalizeParser("nginx access"), ParserKind::kNginxAccess);
  EXPECT_EQ(NormalizeParser(""), ParserKind::kNone);
  EXPECT_EQ(NormalizeParser("apache-access"), ParserKind::kNone);
}

}  // namespace
}  // namespace velkor::proxy
