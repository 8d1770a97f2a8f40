// The body phase of the ingest handler: raw and record paths, dispatch, counters.
#include "proxy/engine/payload.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/json.h"
#include "proxy/engine/json_elements.h"
#include "proxy/processors/processors.h"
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
    route_.id = "p1";
    route_.parser = "json";
    route_.sink_type = "http_upstream";
    metrics_.registry.InsertIfAbsent("p1");
  }

  // Sends one body through the handler with the current table and route.
  std::string Send(std::string body, std::string_view path = "/logs") {
    auto table = std::make_shared<RoutingTable>(table_);
    table->routes = std::vector<Route>{route_};
    if (compile_) CompileRoutes(*table);
    AdmittedRequest admitted;
    admitted.table = table;
    admitted.route = &table->routes->front();
    PayloadHandler handler(metrics_, store_, taps_, clock_);
    ServerResponse response = handler.Handle(admitted, path, body, content_type_);
    status_ = response.status();
    headers_ = response.headers();
    return std::string(response.body());
  }

  void AddProcessor(std::string type, std::string_view config) {
    if (!route_.payload_processors) route_.payload_processors.emplace();
    route_.payload_processors->push_back({std::move(type), ParseObject(config)});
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
  std::string content_type_;  // the request's Content-Type
  bool compile_ = true;       // as routing synchronisation builds tables
  std::vector<std::pair<std::string, std::string>> headers_;
};

constexpr std::string_view kOk = R"({"status": "ok"})";
constexpr std::string_view kFiltered = R"({"status": "filtered"})";

TEST_F(PayloadTest, RawRouteStoresTheBodyByteForByte) {
  route_.parser = "Raw";
  const std::string body = "  not json {\xff\n";
  EXPECT_EQ(Send(body), kOk);
  EXPECT_EQ(OnlyPayload(), body);
  EXPECT_EQ(metrics_.totals.routed_logs.load(), 1u);
  EXPECT_EQ(metrics_.totals.routed_log_bytes.load(), body.size());
  EXPECT_EQ(pipeline().traffic.routed_log_bytes.load(), body.size());
  EXPECT_TRUE(taps_.taps.empty());
}

TEST_F(PayloadTest, RawRouteWhileAnyTapIsActiveStoresRecords) {
  route_.parser = "raw";
  table_.active_taps = std::vector<std::string>{"another-pipeline"};
  EXPECT_EQ(Send("plain <text>"), kOk);
  EXPECT_EQ(OnlyPayload(), R"([{"message":"plain \u003ctext\u003e"}])");
}

// Only a route without any processor may store the body as it came: one
// whose processors all compile to nothing still stores records. A table put
// together without compiling behaves the same.
TEST_F(PayloadTest, RawRouteWithOnlyIneffectiveProcessorsStoresRecords) {
  route_.parser = "raw";
  AddProcessor("Sampling", R"({"sample_rate":0})");
  AddProcessor("filter_drop", R"({"filters":[{"field":"a","operator":"EQ","value":1}]})");
  for (const bool compile : {true, false}) {
    compile_ = compile;
    store_.stored.clear();
    EXPECT_EQ(Send(R"( {"a":1} )"), kOk);
    EXPECT_EQ(OnlyPayload(), R"([{"a":1}])");
  }
}

TEST_F(PayloadTest, EmptyBodyIsStoredEmptyAndCounted) {
  EXPECT_EQ(Send(""), kOk);
  EXPECT_EQ(OnlyPayload(), "");
  EXPECT_EQ(metrics_.totals.routed_logs.load(), 1u);
  EXPECT_EQ(metrics_.totals.routed_log_bytes.load(), 0u);
}

TEST_F(PayloadTest, PassThroughTableForwardsUnparsedAndTapsRawPayload) {
  AddProcessor("field_mutator", R"({"actions":[{"action_type":"delete","target_field":"a"}]})");
  table_.active_taps = std::vector<std::string>{"p1"};
  table_.last_sync.is_zero = false;
  table_.last_sync.unix_nanos = clock_.WallNanos() - 8 * 86400 * 1000000000LL;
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
      // An array is a record array only when all of it is valid JSON.
      {R"([{"n":1}, {"n":2)", R"([{"message":"[{\"n\":1}, {\"n\":2"}])"},
      {R"([{"n":1}, 1e400])", R"([{"message":"[{\"n\":1}, 1e400]"}])"},
      {R"([{"n":1}] x)", R"([{"message":"[{\"n\":1}] x"}])"},
      // Element texts are cut at the right places whatever strings hold.
      {R"([ {"s":"\\"} , {"t":"],\"{"} ,{"u":[{}]}])", R"([{"s":"\\"},{"t":"],\"{"},{"u":[{}]}])"},
      // Lone surrogate escapes and huge in-range numbers inside elements read
      // as they do in a single record.
      {R"([{"s":"\ud800"}, {"z":0e999}])", R"([{"s":"�"},{"z":0}])"},
  };
  for (const Case& c : cases) {
    store_.stored.clear();
    EXPECT_EQ(Send(c.body), kOk) << c.body;
    EXPECT_EQ(OnlyPayload(), c.stored) << c.body;
  }
}

// Bodies declared as newline-delimited JSON or msgpack are cut by their own
// rules; every other declaration leaves the body to the rules above.
TEST_F(PayloadTest, DeclaredBodyFormats) {
  using namespace std::string_literals;
  struct Case {
    std::string content_type;
    std::string body;
    std::string stored;
  } cases[] = {
      {"application/x-ndjson", "{\"n\":1}\r\n\n \t\r\n{\"n\":2}\n", R"([{"n":1},{"n":2}])"},
      // Lines that are JSON but not objects are passed over like array items;
      // a line that is not JSON keeps its text as a message.
      {"Application/JSONL; charset=utf-8", "{\"n\":1}\nnot <json>\n[1]\n3\nnull\n{\"n\":2}",
       R"([{"n":1},{"message":"not \u003cjson\u003e"},null,{"n":2}])"},
      {"application/x-jsonlines", R"({"message":"{\"x\":1}"})", R"([{"x":1}])"},
      // Other declarations change nothing.
      {"application/json", "{\"n\":1}\n{\"n\":2}", R"([{"message":"{\"n\":1}\n{\"n\":2}"}])"},
      {"application/x-www-form-urlencoded", R"({"n":1})", R"([{"n":1}])"},
      {"application/ndjson-not", "{\"n\":1}\n{\"n\":2}", R"([{"message":"{\"n\":1}\n{\"n\":2}"}])"},
      // msgpack: a map, an array of maps (both array forms), a stream of maps.
      {"application/msgpack",
       "\x82\xa1"
       "b\xc3\xa1"
       "a\x01",
       R"([{"a":1,"b":true}])"},
      {"Application/X-MsgPack; v=1", "\x92\x81\xa1n\x01\x81\xa1n\x02", R"([{"n":1},{"n":2}])"},
      {"application/msgpack", "\xdc\x00\x02\x81\xa1n\x01\x81\xa1n\x02"s, R"([{"n":1},{"n":2}])"},
      {"application/msgpack", "\x81\xa1n\x01\x81\xa1n\x02", R"([{"n":1},{"n":2}])"},
      {"application/msgpack", "\x94\x01\xa1s\xc0\x81\xa1n\x01", R"([null,{"n":1}])"},
      // Nested values, binary data, a key that is not a string; the message
      // text is parsed like any other.
      {"application/msgpack",
       "\x84\xa1"
       "a\x95\x01\xfe\xcb\x3f\xf8\x00\x00\x00\x00\x00\x00\xc0\xc2"
       "\xa1m\x81\xa1k\xc4\x02xy\x05\xa4"
       "five\xa7message\xa7{\"x\":1}"s,
       R"([{"5":"five","a":[1,-2,1.5,null,false],"m":{"k":"xy"},"x":1}])"},
      // Timestamps in their 32-, 64- and 96-bit forms.
      {"application/msgpack", "\x81\xa2ts\xd6\xff\x65\x53\xf1\x00"s,
       R"([{"ts":"2023-11-14T22:13:20Z"}])"},
      {"application/msgpack", "\x81\xa2ts\xd7\xff\x77\x35\x94\x00\x65\x53\xf1\x00"s,
       R"([{"ts":"2023-11-14T22:13:20.500000000Z"}])"},
      {"application/msgpack",
       "\x81\xa2ts\xc7\x0c\xff\x00\x00\x00\x01\xff\xff\xff\xff\xff\xff\xff\xff"s,
       R"([{"ts":"1969-12-31T23:59:59.000000001Z"}])"},
  };
  for (const Case& c : cases) {
    store_.stored.clear();
    content_type_ = c.content_type;
    EXPECT_EQ(Send(c.body), kOk) << c.content_type << " " << c.body;
    EXPECT_EQ(OnlyPayload(), c.stored) << c.content_type << " " << c.body;
  }
}

// A body declared as msgpack that does not decode is refused as a whole:
// nothing of it is stored, tapped or counted as routed.
TEST_F(PayloadTest, UndecodableMsgpackIsRefused) {
  using namespace std::string_literals;
  table_.active_taps = std::vector<std::string>{"p1"};
  content_type_ = "application/msgpack";
  const std::string bodies[] = {
      "\x82\xa1"
      "a\x01",  // truncated map
      "\x81\xa1"
      "a\x01\xc1",                 // a valid map, then a byte never used
      "\xdd\xff\xff\xff\xff\x01",  // an array far longer than the body
      "\x81\xa1"
      "a\xc6\x7f\xff\xff\xff",           // binary longer than the body
      std::string(40, '\x91') + "\x01",  // nested deeper than the decoder goes
      "\x92\x81\xa1n\x01"s,              // an array missing its second item
  };
  uint64_t failed = 0;
  for (const std::string& body : bodies) {
    EXPECT_EQ(Send(body), R"({"error": "Invalid msgpack body"})");
    EXPECT_EQ(status_, 400u);
    EXPECT_EQ(metrics_.totals.failed_logs.load(), ++failed);
  }
  EXPECT_TRUE(store_.Stored().empty());
  EXPECT_TRUE(taps_.taps.empty());
  EXPECT_EQ(metrics_.totals.routed_logs.load(), 0u);
  // Nesting up to the limit decodes.
  EXPECT_EQ(Send("\x81\xa1n" + std::string(31, '\x91') + "\x01"), kOk);
  EXPECT_EQ(OnlyPayload(), "[{\"n\":" + std::string(31, '[') + "1" + std::string(31, ']') + "}]");
}

TEST_F(PayloadTest, DroppedLinesAndItemsGoToTheSecondarySink) {
  route_.secondary_sink_type = "aws_s3";
  AddProcessor("filter_drop", R"({"filters":[{"field":"level","operator":"eq","value":"debug"}]})");
  content_type_ = "application/x-ndjson";
  EXPECT_EQ(Send("{\"level\": \"debug\"}\r\n{\"level\":\"info\"}\n"), kOk);
  auto stored = store_.Stored();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].payload, R"({"level": "debug"})");
  EXPECT_EQ(stored[1].payload, R"([{"level":"info"}])");
  store_.stored.clear();
  content_type_ = "application/msgpack";
  EXPECT_EQ(Send("\x92\x81\xa5level\xa5"
                 "debug\x81\xa5level\xa4info"),
            kOk);
  stored = store_.Stored();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].payload, R"({"level":"debug"})");
  EXPECT_EQ(stored[1].payload, R"([{"level":"info"}])");
  EXPECT_EQ(pipeline().traffic.filtered_logs.load(), 2u);
}

TEST_F(PayloadTest, NothingKeptIsFilteredWithoutCounters) {
  for (std::string body : {"[1, 2, 3]", "[]", "[\"a\"]"}) {
    EXPECT_EQ(Send(body), kFiltered) << body;
  }
  EXPECT_TRUE(store_.Stored().empty());
  EXPECT_EQ(metrics_.totals.routed_logs.load(), 0u);
  EXPECT_EQ(metrics_.totals.filtered_logs.load(), 0u);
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
    route_.parser = c.parser;
    store_.stored.clear();
    EXPECT_EQ(Send(c.body), kOk) << c.body;
    EXPECT_EQ(OnlyPayload(), c.stored) << c.parser << " " << c.body;
  }
}

TEST_F(PayloadTest, TapSeesTheParsedRecordBeforeProcessing) {
  route_.parser = "logfmt";
  table_.active_taps = std::vector<std::string>{"p1"};
  AddProcessor("field_mutator", R"({"actions":[{"action_type":"mask","target_field":"user"}]})");
  EXPECT_EQ(Send(R"([{"message":"user=bob"}, null])"), kOk);
  EXPECT_EQ(OnlyPayload(), R"([{"user":"********"},null])");
  ASSERT_EQ(taps_.taps.size(), 2u);
  EXPECT_EQ(taps_.taps[0].second, R"({"user":"bob"})");
  EXPECT_EQ(taps_.taps[1].second, "null");
}

TEST_F(PayloadTest, DroppedRecordsGoToTheSecondarySinkAsTheyArrived) {
  route_.secondary_sink_type = "aws_s3";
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
  EXPECT_EQ(metrics_.totals.filtered_logs.load(), 2u);
  EXPECT_EQ(pipeline().traffic.filtered_logs.load(), 2u);
  EXPECT_EQ(metrics_.totals.routed_logs.load(), 1u);

  // A body that is not JSON goes as the message record it became, before any
  // processor changed it.
  store_.stored.clear();
  AddProcessor("filter_drop",
               R"({"filters":[{"field":"message","operator":"contains","value":"debug"}]})");
  EXPECT_EQ(Send("debug <line>"), kFiltered);
  stored = store_.Stored();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].payload, R"({"message":"debug \u003cline\u003e"})");
}

TEST_F(PayloadTest, AllDroppedIsFilteredAndBlackholeSecondaryStoresNothing) {
  route_.secondary_sink_type = "blackhole";
  AddProcessor("sampling", R"({"sample_rate":0})");
  EXPECT_EQ(Send(R"([{"a":1},{"a":2}])"), kFiltered);
  EXPECT_TRUE(store_.Stored().empty());
  EXPECT_EQ(metrics_.totals.filtered_logs.load(), 2u);
  EXPECT_EQ(metrics_.totals.routed_logs.load(), 0u);
}

TEST_F(PayloadTest, BlackholeIsRoutedWithoutStoring) {
  route_.sink_type = "blackhole";
  route_.secondary_sink_type = "webhook";
  AddProcessor("filter_drop", R"({"filters":[{"field":"drop","operator":"exists"}]})");
  EXPECT_EQ(Send(R"([{"drop":true},{"keep":1}])"), R"({"status": "routed"})");
  auto stored = store_.Stored();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].dest_type, "webhook");
  EXPECT_EQ(metrics_.totals.routed_logs.load(), 1u);
  EXPECT_EQ(pipeline().traffic.routed_logs.load(), 1u);
}

TEST_F(PayloadTest, UnstoredPayloadIsAnsweredUnavailable) {
  store_.fail = true;
  for (std::string parser : {"raw", "json"}) {
    route_.parser = parser;
    EXPECT_EQ(Send("{\"a\":1}"), R"({"error": "Service Unavailable"})");
    EXPECT_EQ(status_, 503u);
  }
  EXPECT_EQ(metrics_.totals.failed_logs.load(), 2u);
  EXPECT_EQ(pipeline().traffic.failed_logs.load(), 2u);
  EXPECT_EQ(metrics_.totals.routed_logs.load(), 0u);
  EXPECT_TRUE(headers_.empty());
}

TEST_F(PayloadTest, StoreAtItsCapAsksClientsToRetryLater) {
  store_.full = true;
  for (std::string parser : {"raw", "json"}) {
    route_.parser = parser;
    EXPECT_EQ(Send("{\"a\":1}"), R"({"error": "Service Unavailable"})");
    EXPECT_EQ(status_, 503u);
    EXPECT_EQ(headers_, (std::vector<std::pair<std::string, std::string>>{{"Retry-After", "5"}}));
  }
  EXPECT_EQ(metrics_.totals.failed_logs.load(), 2u);
  EXPECT_EQ(pipeline().traffic.failed_logs.load(), 2u);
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

}  // namespace
}  // namespace velkor::proxy
