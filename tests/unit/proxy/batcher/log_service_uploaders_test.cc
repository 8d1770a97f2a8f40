// The two log-service uploaders, Datadog and Elasticsearch, against loopback
// servers that record what arrives.
#include <gtest/gtest.h>

#include <thread>

#include "common/gzip.h"
#include "proxy/batcher/loopback_http_server.h"
#include "proxy/batcher/uploaders/datadog_uploader.h"
#include "proxy/batcher/uploaders/elasticsearch_uploader.h"

namespace velkor::proxy::batcher {
namespace {

using velkor::testing::CannedResponse;
using velkor::testing::LoopbackHttpServer;
using velkor::testing::ReceivedRequest;

Deadline Soon() { return std::chrono::steady_clock::now() + std::chrono::seconds(20); }

class LogServiceUploadersTest : public ::testing::Test {
 protected:
  std::unique_ptr<uploader> Datadog(std::string site, std::string api_key, std::string base) {
    return std::move(
        NewDatadogUploader({std::move(site), std::move(api_key), std::move(base)}, client_)
            .value());
  }
  std::unique_ptr<uploader> Elasticsearch(std::string endpoint, std::string index,
                                          std::string user = "", std::string password = "") {
    return std::move(
        NewElasticsearchUploader(
            {std::move(endpoint), std::move(index), std::move(user), std::move(password)}, client_)
            .value());
  }

  int status_ = 200;
  LoopbackHttpServer server_{[this](const ReceivedRequest&) { return CannedResponse(status_); }};
  LockedHttpClient client_;
};

TEST_F(LogServiceUploadersTest, DatadogPostsTheBodyUnchangedWithTheKey) {
  const std::string body = "{\"a\":1}\n\nplain line\r\n{\"b\":2}";
  ASSERT_FALSE(Datadog("datadoghq.eu", "dd-key-1", server_.base_url() + "/")
                   ->Upload(Soon(), body, "ignored/name.txt"));
  ASSERT_FALSE(Datadog("datadoghq.eu", "", server_.base_url())->Upload(Soon(), "x", "n"));
  // A key with a line break would add headers of its own: refused, not sent.
  Status injected =
      Datadog("datadoghq.eu", "k\r\nX-Evil: 1", server_.base_url())->Upload(Soon(), "x", "n");
  ASSERT_TRUE(injected);
  EXPECT_EQ(injected->message.find("X-Evil"), std::string::npos);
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
  LockedHttpClient client;
  auto url = [&](std::string site, std::string base) {
    datadogUploader up({std::move(site), "k", std::move(base)}, client);
    auto u = up.IntakeUrl();
    return u.ok() ? u.value() : "error: " + u.error().message;
  };
  json::Object sink;
  auto defaults = datadogUploaderConfig::FromSinkConfig(sink, UploaderEnvironment{});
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
      EXPECT_FALSE(dd) << status;
      EXPECT_FALSE(es) << status;
    } else {
      ASSERT_TRUE(dd && es) << status;
      EXPECT_EQ(dd->message, "datadog api returned status " + std::to_string(status));
      EXPECT_EQ(es->message, "elasticsearch _bulk api returned status " + std::to_string(status));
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
           // The index cannot close the string and add members to the action.
           {"d", "a\", \"pipeline\": \"p",
            "{\"create\": {\"_index\": \"a\\\", \\\"pipeline\\\": \\\"p\"}}\nd\n"},
       }) {
    EXPECT_EQ(elasticsearchUploader::BulkBody(c.data, c.index), c.body) << c.data;
  }
}

TEST_F(LogServiceUploadersTest, ElasticsearchEndpointNormalisation) {
  for (const auto& [endpoint, url] : std::vector<std::pair<std::string, std::string>>{
           {"es.internal:9200", "https://es.internal:9200/_bulk"},
           {"http://es:9200///", "http://es:9200/_bulk"},
           {"https://es/", "https://es/_bulk"},
           {"HTTP://es", "https://HTTP://es/_bulk"},
       }) {
    EXPECT_EQ(elasticsearchUploader::BulkUrl(endpoint), url);
  }
}

TEST_F(LogServiceUploadersTest, ElasticsearchRequestAndBasicAuth) {
  ASSERT_FALSE(Elasticsearch(server_.base_url() + "/", "logs")->Upload(Soon(), "a\nb", "n"));
  ASSERT_FALSE(Elasticsearch(server_.base_url(), "logs", "", "pw")->Upload(Soon(), "a", "n"));
  ASSERT_FALSE(Elasticsearch(server_.base_url(), "logs", "us:er", "p")->Upload(Soon(), "a", "n"));
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/_bulk");
  EXPECT_EQ(*requests[0].Header("Content-Type"), "application/x-ndjson");
  EXPECT_EQ(requests[0].body, elasticsearchUploader::BulkBody("a\nb", "logs"));
  EXPECT_EQ(requests[0].Header("Authorization"), nullptr);
  EXPECT_EQ(*requests[1].Header("Authorization"), "Basic OnB3");          // ":pw"
  EXPECT_EQ(*requests[2].Header("Authorization"), "Basic dXM6ZXI6cA==");  // "us:er:p"
}

TEST_F(LogServiceUploadersTest, GzipBodiesDecodeToExactlyWhatWouldBeSentPlain) {
  std::string data;
  for (int i = 0; i < 500; ++i) data += R"({"msg":"line )" + std::to_string(i) + "\"}\n";
  data += "\r\n\xff\xfe tail";
  datadogUploaderConfig datadog{"datadoghq.eu", "k", server_.base_url()};
  datadog.gzip = true;
  elasticsearchUploaderConfig es{server_.base_url(), "logs", "", ""};
  es.gzip = true;
  ASSERT_FALSE(NewDatadogUploader(datadog, client_).value()->Upload(Soon(), data, "n"));
  ASSERT_FALSE(NewElasticsearchUploader(es, client_).value()->Upload(Soon(), data, "n"));
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  const std::string expected[] = {data, elasticsearchUploader::BulkBody(data, "logs")};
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
  EXPECT_FALSE(datadogUploaderConfig::FromSinkConfig(sink, {}).gzip);
  sink.Set("compression", "gzip");
  EXPECT_TRUE(datadogUploaderConfig::FromSinkConfig(sink, {}).gzip);
  EXPECT_TRUE(elasticsearchUploaderConfig::FromSinkConfig(sink, {}).gzip);
  for (json::Value other : {json::Value("GZIP"), json::Value("zstd"), json::Value(true)}) {
    sink.Set("compression", other);
    EXPECT_FALSE(elasticsearchUploaderConfig::FromSinkConfig(sink, {}).gzip);
  }
}

TEST_F(LogServiceUploadersTest, DeadlineAndTransportErrorsCarryNoSecret) {
  LoopbackHttpServer slow([](const ReceivedRequest&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return CannedResponse(200);
  });
  Status late =
      Datadog("", "k", slow.base_url())
          ->Upload(std::chrono::steady_clock::now() + std::chrono::milliseconds(100), "x", "n");
  ASSERT_TRUE(late);
  EXPECT_NE(late->message.find("timed out"), std::string::npos) << late->message;
  Status past = Datadog("", "k", slow.base_url())
                    ->Upload(std::chrono::steady_clock::now() - std::chrono::seconds(1), "x", "n");
  ASSERT_TRUE(past);
  EXPECT_NE(past->message.find("deadline exceeded"), std::string::npos) << past->message;

  Status down = Elasticsearch("http://elastic:hunter2@127.0.0.1:1", "i", "u", "s3cret")
                    ->Upload(Soon(), "x", "n");
  ASSERT_TRUE(down);
  EXPECT_EQ(down->message.find("hunter2"), std::string::npos) << down->message;
  EXPECT_EQ(down->message.find("s3cret"), std::string::npos) << down->message;
  EXPECT_NE(down->message.find("http://REDACTED@127.0.0.1:1/_bulk"), std::string::npos)
      << down->message;
}

}  // namespace
}  // namespace velkor::proxy::batcher
