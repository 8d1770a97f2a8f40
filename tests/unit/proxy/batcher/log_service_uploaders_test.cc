// The two log-service uploaders, Datadog and Elasticsearch, against loopback
// servers that record what arrives.
#include <gtest/gtest.h>

#include <thread>

#include "common/content_coding.h"
#include "common/json.h"
#include "common/log.h"
#include "proxy/batcher/uploaders/datadog_uploader.h"
#include "proxy/batcher/uploaders/elasticsearch_uploader.h"
#include "support/http_sink.h"
#include "support/streaming_peer.h"

namespace velkor::proxy::batcher {
namespace {

using velkor::testing::HttpSink;
using velkor::testing::SinkRequest;
using velkor::testing::SinkResponse;

Deadline Soon() { return std::chrono::steady_clock::now() + std::chrono::seconds(20); }

class LogServiceUploadersTest : public ::testing::Test {
 protected:
  std::unique_ptr<Uploader> Datadog(std::string site, std::string api_key, std::string base) {
    return std::move(
        NewDatadogUploader({std::move(site), std::move(api_key), std::move(base)}, sender_)
            .value());
  }
  std::unique_ptr<Uploader> Elasticsearch(std::string endpoint, std::string index,
                                          std::string user = "", std::string password = "") {
    return std::move(
        NewElasticsearchUploader(
            {std::move(endpoint), std::move(index), std::move(user), std::move(password)}, sender_)
            .value());
  }

  int status_ = 200;
  // Closes after each answer: the sender's next upload needs a new connection.
  HttpSink server_{[this](const SinkRequest&) { return SinkResponse(status_); },
                   HttpSink::kCloseAfterAnswer};
  UploadSender sender_;
};

TEST_F(LogServiceUploadersTest, DatadogPostsTheBodyUnchangedWithTheKey) {
  const std::string body = "{\"a\":1}\n\nplain line\r\n{\"b\":2}";
  ASSERT_TRUE(Datadog("datadoghq.eu", "dd-key-1", server_.base_url() + "/")
                  ->Upload(Soon(), body, "ignored/name.txt")
                  .ok());
  ASSERT_TRUE(Datadog("datadoghq.eu", "", server_.base_url())->Upload(Soon(), "x", "n").ok());
  // A key with a line break would add headers of its own: refused, not sent.
  Status injected =
      Datadog("datadoghq.eu", "k\r\nX-Evil: 1", server_.base_url())->Upload(Soon(), "x", "n");
  ASSERT_FALSE(injected.ok());
  EXPECT_EQ(injected.message().find("X-Evil"), std::string::npos);
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/v2/logs");
  EXPECT_EQ(requests[0].body, body);
  EXPECT_EQ(*requests[0].Header("Content-Type"), "text/plain");
  EXPECT_EQ(*requests[0].Header("DD-API-KEY"), "dd-key-1");
  // An empty key is still sent, as an empty header.
  ASSERT_NE(requests[1].Header("DD-API-KEY"), nullptr);
  EXPECT_EQ(*requests[1].Header("DD-API-KEY"), "");
}

TEST_F(LogServiceUploadersTest, DatadogIntakeUrl) {
  auto url = [&](std::string site, std::string base) {
    DatadogUploader up({std::move(site), "k", std::move(base)}, sender_);
    auto u = up.IntakeUrl();
    return u.ok() ? u.value() : "error: " + u.error().message;
  };
  json::Object sink;
  auto defaults = DatadogUploaderConfig::FromSinkConfig(sink, UploaderEnvironment{});
  EXPECT_EQ(url(defaults.site, defaults.intake_base),
            "https://http-intake.logs.datadoghq.com/api/v2/logs");
  EXPECT_EQ(url("us3.datadoghq.com", ""), "https://http-intake.logs.us3.datadoghq.com/api/v2/logs");
  EXPECT_EQ(url("datadoghq.eu", "http://127.0.0.1:9"), "http://127.0.0.1:9/api/v2/logs");
  // A site that would move the API key to another host is refused.
  EXPECT_EQ(url("x@evil.example", ""), "error: invalid datadog site \"x@evil.example\"");
  EXPECT_EQ(url("evil.example/x?", ""), "error: invalid datadog site \"evil.example/x?\"");
}

TEST_F(LogServiceUploadersTest, StatusBelow300IsSuccessElseAnError) {
  for (int status : {200, 201, 202, 400, 403, 413, 429, 500}) {
    status_ = status;
    Status dd = Datadog("", "k", server_.base_url())->Upload(Soon(), "x", "n");
    Status es = Elasticsearch(server_.base_url(), "i")->Upload(Soon(), "x", "n");
    if (status < 300) {
      EXPECT_TRUE(dd.ok()) << status;
      EXPECT_TRUE(es.ok()) << status;
    } else {
      ASSERT_TRUE(!dd.ok() && !es.ok()) << status;
      EXPECT_EQ(dd.message(), "datadog api returned status " + std::to_string(status));
      EXPECT_EQ(es.message(), "elasticsearch _bulk api returned status " + std::to_string(status));
    }
  }
}

TEST_F(LogServiceUploadersTest, ElasticsearchBulkBody) {
  const std::string plain = "{\"create\": {\"_index\": \"logs\"}}\n";
  struct Case {
    std::string data, index, body;
  };
  for (const auto& c : std::vector<Case>{
           {"a\n\nb", "logs", plain + "a\n" + plain + "b\n"},
           {"x\r\ny\n", "logs", plain + "x\r\n" + plain + "y\n"},
           {"", "logs", ""},
           {"\n\n", "logs", ""},
           // An array is one document per element; non-objects are wrapped.
           {"[{\"a\": 1}, 2, \"s\", [3], null, {}]\n[]\n {\"b\":2}", "logs",
            plain + "{\"a\": 1}\n" + plain + "{\"message\":2}\n" + plain + "{\"message\":\"s\"}\n" +
                plain + "{\"message\":[3]}\n" + plain + "{\"message\":null}\n" + plain + "{}\n" +
                plain + " {\"b\":2}\n"},
           // Not valid JSON: one line, one document, as before.
           {"[1, 2", "logs", plain + "[1, 2\n"},
           // The index cannot close the string and add members to the action.
           {"d", "a\", \"pipeline\": \"p",
            "{\"create\": {\"_index\": \"a\\\", \\\"pipeline\\\": \\\"p\"}}\nd\n"},
       }) {
    EXPECT_EQ(ElasticsearchUploader::BulkBody(c.data, c.index), c.body) << c.data;
  }
}

// Answers a bulk request the way a cluster does: one item per document, in
// order. A document that is not an object is refused (400), as is one with a
// "refuse" member; one with a "status" member gets that status.
SinkResponse ClusterAnswer(const SinkRequest& request) {
  json::Array items;
  bool errors = false;
  std::string_view body = request.body;
  bool action = true;
  for (size_t start = 0; start < body.size();) {
    size_t end = body.find('\n', start);
    std::string_view line = body.substr(start, end - start);
    start = end + 1;
    if (std::exchange(action, !action)) continue;
    Result<json::Value> doc = json::Parse(line);
    json::Object result;
    result.Set("_index", "logs");
    int status = 201;
    std::string reason;
    if (!doc.ok() || !doc->IsObject()) {
      status = 400;
      reason = "failed to parse: The document must start with an object";
    } else if (const json::Value* wanted = doc->Get("status")) {
      status = static_cast<int>(wanted->AsNumber());
      reason = status == 429 ? "rejected execution of coordinating operation" : "shard failure";
    } else if (doc->Get("refuse")) {
      status = 400;
      reason = "failed to parse field [refuse]\nof type [long]";
    }
    result.Set("status", status);
    if (status >= 300) {
      errors = true;
      json::Object error;
      error.Set("type", "mapper_parsing_exception");
      error.Set("reason", reason);
      result.Set("error", std::move(error));
    }
    json::Object item;
    item.Set("create", std::move(result));
    items.push_back(std::move(item));
  }
  // A cluster writes "took" and "errors" before "items".
  std::string answer = "{\"took\":3,\"errors\":" + std::string(errors ? "true" : "false") +
                       ",\"items\":" + json::Write(json::Value(std::move(items))) + "}";
  return SinkResponse(200, answer, {"Content-Type: application/json"});
}

TEST_F(LogServiceUploadersTest, ElasticsearchReadsTheClusterVerdictPerDocument) {
  HttpSink cluster(ClusterAnswer);
  std::vector<std::string> logs;
  SetLogCaptureForTesting([&](std::string_view line) { logs.emplace_back(line); });
  struct Case {
    std::string data;
    std::string error;  // empty: the upload succeeds
    std::string logged;
  };
  const Case cases[] = {
      // The payload of a route with a parser: every record is indexed.
      {"[{\"msg\":\"a\"},{\"msg\":\"b\"}]\n[\"plain\", 3]", "", ""},
      // Refused for good: logged once with count and first reason, not retried.
      {"[{\"refuse\":1},{\"msg\":\"ok\"},{\"refuse\":2}]\nnot json", "",
       "[Batcher] Elasticsearch refused 3 of 4 documents; not retried (first: status 400: failed "
       "to parse field [refuse] of type [long])"},
      // Overloaded or failing shards: the whole upload fails and is retried.
      {"[{\"msg\":\"ok\"},{\"status\":429},{\"refuse\":1},{\"status\":503}]",
       "elasticsearch _bulk api failed 2 of 4 documents (first: status 429: rejected execution of "
       "coordinating operation)",
       ""},
  };
  for (const Case& c : cases) {
    logs.clear();
    Status got = Elasticsearch(cluster.base_url(), "logs")->Upload(Soon(), c.data, "n");
    EXPECT_EQ(got.message(), c.error) << c.data;
    if (c.logged.empty()) {
      EXPECT_TRUE(logs.empty()) << c.data;
    } else {
      EXPECT_EQ(logs, std::vector<std::string>{c.logged}) << c.data;
    }
  }
  SetLogCaptureForTesting(nullptr);
  // Every record of the first payload reached the index as an object.
  std::string first = cluster.requests()[0].body;
  EXPECT_EQ(std::count(first.begin(), first.end(), '\n'), 8);
  EXPECT_NE(first.find("\n{\"message\":\"plain\"}\n"), std::string::npos) << first;
}

TEST_F(LogServiceUploadersTest, OnlyTheStatusIsAwaitedNotTheRestOfTheBody) {
  // A 200 whose body stalls after "errors": false, and a 503 whose body
  // never comes: neither waits for the deadline.
  const std::pair<std::string, bool> cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n{\"took\":1,\"errors\":false,\"items\":[",
       true},
      {"HTTP/1.1 503 Service Unavailable\r\nContent-Length: 1000\r\n\r\n", false},
  };
  for (const auto& [answer, ok] : cases) {
    for (bool datadog : {false, true}) {
      velkor::testing::StreamingPeer peer(velkor::testing::Reply(answer));
      auto up = datadog ? Datadog("", "k", peer.url()) : Elasticsearch(peer.url(), "logs");
      auto started = std::chrono::steady_clock::now();
      Status got =
          up->Upload(std::chrono::steady_clock::now() + std::chrono::seconds(3), "{\"a\":1}", "n");
      EXPECT_EQ(got.ok(), ok) << answer << got.message();
      EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2500))
          << answer;
    }
  }
}

TEST_F(LogServiceUploadersTest, ElasticsearchEndpointNormalisation) {
  for (const auto& [endpoint, url] : std::vector<std::pair<std::string, std::string>>{
           {"es.internal:9200", "https://es.internal:9200/_bulk"},
           {"http://es:9200///", "http://es:9200/_bulk"},
           {"https://es/", "https://es/_bulk"},
           {"HTTP://es", "https://HTTP://es/_bulk"},
       }) {
    EXPECT_EQ(ElasticsearchUploader::BulkUrl(endpoint), url);
  }
}

TEST_F(LogServiceUploadersTest, ElasticsearchRequestAndBasicAuth) {
  ASSERT_TRUE(Elasticsearch(server_.base_url() + "/", "logs")->Upload(Soon(), "a\nb", "n").ok());
  ASSERT_TRUE(Elasticsearch(server_.base_url(), "logs", "", "pw")->Upload(Soon(), "a", "n").ok());
  ASSERT_TRUE(
      Elasticsearch(server_.base_url(), "logs", "us:er", "p")->Upload(Soon(), "a", "n").ok());
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/_bulk");
  EXPECT_EQ(*requests[0].Header("Content-Type"), "application/x-ndjson");
  EXPECT_EQ(requests[0].body,
            "{\"create\": {\"_index\": \"logs\"}}\na\n{\"create\": {\"_index\": \"logs\"}}\nb\n");
  EXPECT_EQ(requests[0].Header("Authorization"), nullptr);
  EXPECT_EQ(*requests[1].Header("Authorization"), "Basic OnB3");          // ":pw"
  EXPECT_EQ(*requests[2].Header("Authorization"), "Basic dXM6ZXI6cA==");  // "us:er:p"
}

TEST_F(LogServiceUploadersTest, GzipBodiesDecodeToExactlyWhatWouldBeSentPlain) {
  std::string data;
  for (int i = 0; i < 500; ++i) data += R"({"msg":"line )" + std::to_string(i) + "\"}\n";
  data += "\r\n\xff\xfe tail";
  DatadogUploaderConfig datadog{"datadoghq.eu", "k", server_.base_url()};
  datadog.gzip = true;
  ElasticsearchUploaderConfig es{server_.base_url(), "logs", "", ""};
  es.gzip = true;
  ASSERT_TRUE(NewDatadogUploader(datadog, sender_).value()->Upload(Soon(), data, "n").ok());
  ASSERT_TRUE(NewElasticsearchUploader(es, sender_).value()->Upload(Soon(), data, "n").ok());
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  // Every line here is one document of its own.
  std::string bulk;
  for (size_t start = 0; start < data.size();) {
    size_t end = std::min(data.find('\n', start), data.size());
    bulk += "{\"create\": {\"_index\": \"logs\"}}\n" + data.substr(start, end - start) + "\n";
    start = end + 1;
  }
  const std::string expected[] = {data, bulk};
  for (int i = 0; i < 2; ++i) {
    ASSERT_NE(requests[i].Header("Content-Encoding"), nullptr) << i;
    EXPECT_EQ(*requests[i].Header("Content-Encoding"), "gzip");
    Result<std::string> decoded = GzipDecompress(requests[i].body);
    ASSERT_TRUE(decoded.ok()) << decoded.error().message;
    EXPECT_TRUE(*decoded == expected[i]) << i;
    EXPECT_LT(requests[i].body.size() * 5, expected[i].size()) << i;
  }
  EXPECT_EQ(*requests[0].Header("Content-Type"), "text/plain");

  // The key decides, per sink; other values send plain bodies.
  json::Object sink;
  EXPECT_FALSE(DatadogUploaderConfig::FromSinkConfig(sink, {}).gzip);
  sink.Set("compression", "gzip");
  EXPECT_TRUE(DatadogUploaderConfig::FromSinkConfig(sink, {}).gzip);
  EXPECT_TRUE(ElasticsearchUploaderConfig::FromSinkConfig(sink, {}).gzip);
  for (json::Value other : {json::Value("GZIP"), json::Value("zstd"), json::Value(true)}) {
    sink.Set("compression", other);
    EXPECT_FALSE(ElasticsearchUploaderConfig::FromSinkConfig(sink, {}).gzip);
  }
}

TEST_F(LogServiceUploadersTest, DeadlineAndTransportErrorsCarryNoSecret) {
  HttpSink slow([](const SinkRequest&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return SinkResponse(200);
  });
  Status late =
      Datadog("", "k", slow.base_url())
          ->Upload(std::chrono::steady_clock::now() + std::chrono::milliseconds(100), "x", "n");
  ASSERT_FALSE(late.ok());
  EXPECT_NE(late.message().find("timed out"), std::string::npos) << late.message();
  Status past = Datadog("", "k", slow.base_url())
                    ->Upload(std::chrono::steady_clock::now() - std::chrono::seconds(1), "x", "n");
  ASSERT_FALSE(past.ok());
  EXPECT_NE(past.message().find("deadline exceeded"), std::string::npos) << past.message();

  Status down = Elasticsearch("http://elastic:hunter2@127.0.0.1:1", "i", "u", "s3cret")
                    ->Upload(Soon(), "x", "n");
  ASSERT_FALSE(down.ok());
  EXPECT_EQ(down.message().find("hunter2"), std::string::npos) << down.message();
  EXPECT_EQ(down.message().find("s3cret"), std::string::npos) << down.message();
  EXPECT_NE(down.message().find("http://REDACTED@127.0.0.1:1/_bulk"), std::string::npos)
      << down.message();
}

}  // namespace
}  // namespace velkor::proxy::batcher
