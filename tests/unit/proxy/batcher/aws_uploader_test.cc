/*
 * Tests the S3 uploader against a local S3-compatible peer and a recording HTTP sink. Objects are
 * written with a built uploader, then read back through a separately signed client to prove the
 * stored bytes, the key encoding and the gzip metadata. The sweeper test runs the whole path from
 * store entries through DestinationUploaders to the peer. Signatures, error texts, URL addressing
 * and environment loading are checked without any real bucket, and every uploader here shares one
 * UploadSender.
 */
#include "proxy/batcher/uploaders/aws_uploader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "common/content_coding.h"
#include "common/log.h"
#include "proxy/batcher/batch_sweeper.h"
#include "proxy/batcher/s3rver_peer.h"
#include "proxy/batcher/sigv4_check.h"
#include "proxy/batcher/uploaders/digest.h"
#include "proxy/batcher/uploaders/uploader_factory.h"
#include "support/http_sink.h"
#include "support/raw_http.h"

namespace velkor::proxy::batcher {
namespace {

using velkor::testing::HttpSink;
using velkor::testing::S3rverPeer;
using velkor::testing::SinkResponse;

// Each call gives a fresh twenty-second deadline, counted from the moment of the call.
Deadline Soon() { return std::chrono::steady_clock::now() + std::chrono::seconds(20); }

// A function-local static, so it is created on first use and shared by every uploader built in
// this file.
UploadSender& Sender() {
  static UploadSender sender;
  return sender;
}

// Reports the build's error message as a test failure when construction fails.
std::unique_ptr<Uploader> MustBuild(AwsUploaderConfig config) {
  auto built = NewAwsUploader(std::move(config), Sender());
  EXPECT_TRUE(built.ok()) << built.error().message;
  return std::move(built.value());
}

// Region is fixed to eu-west-3, which the signature and URL expectations below rely on; an empty
// endpoint selects the public AWS addressing shown in AddressingStyle.
AwsUploaderConfig ConfigFor(const std::string& endpoint, const std::string& bucket,
                            const std::string& key, const std::string& secret) {
  AwsUploaderConfig c;
  c.bucket = bucket;
  c.region = "eu-west-3";
  c.access_key_id = key;
  c.secret_access_key = secret;
  c.endpoint = endpoint;
  return c;
}

// Reads an object back through the peer (signed like any S3 client would).
Result<HttpResponse> GetObject(const S3rverPeer& peer, const std::string& path) {
  // Signs with the peer's own key and sends the hash of an empty body, which SigV4 requests to S3
  // carry in this header.
  HttpClient client;
  HttpRequest get;
  get.method = "GET";
  get.url = peer.endpoint() + path;
  get.headers.push_back("x-amz-content-sha256: " + Sha256Hex(""));
  get.credentials.emplace(S3rverPeer::kAccessKey, S3rverPeer::kSecret);
  get.aws_sigv4 = "aws:amz:eu-west-3:s3";
  return client.Do(get);
}

// The object name holds a space and a '+', so reading it back through PercentEncode(name, true)
// shows that the uploader encoded the key the same way.
TEST(AwsUploaderTest, S3rverStoresTheBodyByteForByteUnderTheEncodedKey) {
  S3rverPeer peer("velkor-bucket");
  ASSERT_TRUE(peer.running()) << peer.error();
  auto up = MustBuild(
      ConfigFor(peer.endpoint(), "velkor-bucket", S3rverPeer::kAccessKey, S3rverPeer::kSecret));

  // Large enough for curl to ask "Expect: 100-continue"; every byte value.
  std::string body;
  for (int i = 0; body.size() < (3u << 20); ++i) body.push_back(static_cast<char>(i % 256));
  const std::string name = "logs/2025/03/a b+c/velkor-20250314-092653-3f9a1c2e.txt";
  Status s = up->Upload(Soon(), body, name);
  ASSERT_TRUE(s.ok()) << s.message();

  auto got = GetObject(peer, "/velkor-bucket/" + PercentEncode(name, true));
  ASSERT_TRUE(got.ok()) << got.error().message;
  EXPECT_EQ(got->status, 200);
  EXPECT_TRUE(got->body == body) << "stored " << got->body.size() << " bytes";

  // An upload into the existing bucket succeeds, while a bucket the peer never created gives an
  // error text that carries the peer's 404 code and message.
  Status missing = up->Upload(Soon(), "x", "y.txt");
  auto no_bucket = MustBuild(
      ConfigFor(peer.endpoint(), "no-such-bucket", S3rverPeer::kAccessKey, S3rverPeer::kSecret));
  Status refused = no_bucket->Upload(Soon(), "x", "y.txt");
  EXPECT_TRUE(missing.ok());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.message(),
            "PutObject returned status 404: NoSuchBucket: The specified bucket does not exist");
}

// Two entries older than the batch time under batch:r1:aws_s3 keys are joined by a newline into
// one .json object under the templated path, and the store is left empty.
TEST(AwsUploaderTest, SweepDeliversThroughTheBuiltUploaderToS3rver) {
  S3rverPeer peer("velkor-bucket");
  ASSERT_TRUE(peer.running()) << peer.error();
  char tmpl[] = "/tmp/velkor-batch-s3-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  auto store = wal::Store::Open(tmpl);
  ASSERT_TRUE(store.ok());

  FakeClock clock(1741944413'000'000'000);  // 2025-03-14 09:26:53 UTC
  Route route;
  route.id = "r1";
  route.parser = "json";
  route.sink_type = "aws_s3";
  json::Object sink;
  sink.Set("bucketName", "velkor-bucket");
  sink.Set("region", "eu-west-3");
  sink.Set("accessKeyId", S3rverPeer::kAccessKey);
  sink.Set("secretAccessKey", S3rverPeer::kSecret);
  sink.Set("pathTemplate", "logs/YYYY/MM/DD/HH/");
  route.sink_config = sink;
  ThreadSafeConfig routing;
  auto table = std::make_shared<RoutingTable>();
  table->routes = std::vector<Route>{route};
  routing.Store(table);
  Metrics metrics;
  UploaderEnvironment env;
  env.aws_endpoint = peer.endpoint();
  DestinationUploaders uploaders(env, clock);
  BatchSweeper sweeper([&] { return store.value().get(); }, routing, metrics, uploaders, clock);

  // 61 s before the clock is older than the default 60 s batch time, so both entries are due on
  // this sweep.
  const std::string old_time = std::to_string(clock.WallNanos() - 61'000'000'000);
  ASSERT_TRUE(store.value()->Put("batch:r1:aws_s3:" + old_time + ":0000000a", "[{\"a\":1}]").ok());
  ASSERT_TRUE(store.value()->Put("batch:r1:aws_s3:" + old_time + ":0000000b", "[{\"b\":2}]").ok());
  std::vector<std::string> logs;
  SetLogCaptureForTesting([&](std::string_view m) { logs.emplace_back(m); });
  sweeper.SweepBatches();
  SetLogCaptureForTesting(nullptr);
  // 19 bytes are the two 9-byte payloads plus the newline between them.
  EXPECT_EQ(logs,
            std::vector<std::string>{"[Batcher] Successfully flushed 19 bytes to velkor-bucket"});

  auto listing = GetObject(peer, "/velkor-bucket?list-type=2");
  ASSERT_TRUE(listing.ok());
  const std::string& xml = listing->body;
  size_t at = xml.find("<Key>");
  ASSERT_NE(at, std::string::npos) << xml;
  // Cuts out the text of the first <Key> element in the listing.
  std::string key = xml.substr(at + 5, xml.find("</Key>") - at - 5);
  EXPECT_THAT(
      key, ::testing::MatchesRegex("logs/2025/03/14/09/velkor-20250314-092653-[0-9a-f]{8}\\.json"));
  auto object = GetObject(peer, "/velkor-bucket/" + key);
  ASSERT_TRUE(object.ok());
  EXPECT_EQ(object->body, "[{\"a\":1}]\n[{\"b\":2}]");
  // The callback returns false on the first key, which ends the walk, so empty stays true only
  // when the store holds no keys.
  bool empty = true;
  ASSERT_TRUE(
      store.value()
          ->IteratePrefix("", [&](std::string_view, std::string_view) { return empty = false; })
          .ok());
  EXPECT_TRUE(empty);
  store.value().reset();
  std::filesystem::remove_all(tmpl);
}

// With gzip on, the uploader appends .gz to the name and stores compressed bytes, and nothing is
// stored under the plain name.
TEST(AwsUploaderTest, GzipObjectIsStoredUnderItsGzNameAndDecodesToTheBody) {
  S3rverPeer peer("velkor-bucket");
  ASSERT_TRUE(peer.running()) << peer.error();
  AwsUploaderConfig config =
      ConfigFor(peer.endpoint(), "velkor-bucket", S3rverPeer::kAccessKey, S3rverPeer::kSecret);
  config.gzip = true;
  auto up = MustBuild(config);
  std::string body;
  for (int i = 0; i < 1000; ++i) body += "[{\"i\":" + std::to_string(i) + ",\"m\":\"x\"}]\n";
  Status s = up->Upload(Soon(), body, "logs/velkor-20250314-092653-3f9a1c2e.json");
  ASSERT_TRUE(s.ok()) << s.message();
  auto got = GetObject(peer, "/velkor-bucket/logs/velkor-20250314-092653-3f9a1c2e.json.gz");
  ASSERT_TRUE(got.ok()) << got.error().message;
  ASSERT_EQ(got->status, 200) << got->body;
  Result<std::string> decoded = GzipDecompress(got->body);
  ASSERT_TRUE(decoded.ok()) << decoded.error().message;
  EXPECT_TRUE(*decoded == body);
  EXPECT_EQ(GetObject(peer, "/velkor-bucket/logs/velkor-20250314-092653-3f9a1c2e.json")->status,
            404);
  // The object's metadata says how it is encoded.
  velkor::testing::RawResponse head = velkor::testing::Exchange(
      static_cast<uint16_t>(std::stoi(peer.endpoint().substr(peer.endpoint().rfind(':') + 1))),
      "HEAD /velkor-bucket/logs/velkor-20250314-092653-3f9a1c2e.json.gz HTTP/1.1\r\n"
      "Host: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(head.Header("Content-Encoding"), "gzip") << head.head;
}

// The sink only records the request, so CheckSigV4 verifies the signature afterwards; it returns
// an empty string when the signature matches.
TEST(AwsUploaderTest, RequestCarriesAValidSigV4Signature) {
  HttpSink server;
  const std::string secret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
  auto up = MustBuild(ConfigFor(server.base_url() + "/", "my-bucket", "AKIDEXAMPLE", secret));
  const std::string body = "{\"a\":1}\n{\"b\":2}";
  Status s = up->Upload(Soon(), body, "p/q r/velkor-1.json");
  ASSERT_TRUE(s.ok()) << s.message();

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "PUT");
  // The endpoint's trailing '/' must not double the slash, and the space in the key is sent as
  // %20.
  EXPECT_EQ(r.target, "/my-bucket/p/q%20r/velkor-1.json");
  EXPECT_EQ(r.body, body);
  EXPECT_EQ(velkor::testing::CheckSigV4(r, "AKIDEXAMPLE", secret, "eu-west-3", "s3"), "");
  // The checker is not fooled by another key.
  EXPECT_NE(velkor::testing::CheckSigV4(r, "AKIDEXAMPLE", "other", "eu-west-3", "s3"), "");

  // A compressed object: its encoding header is signed with the rest.
  AwsUploaderConfig gzip = ConfigFor(server.base_url(), "my-bucket", "AKIDEXAMPLE", secret);
  gzip.gzip = true;
  ASSERT_TRUE(MustBuild(gzip)->Upload(Soon(), body, "velkor-1.json").ok());
  const auto compressed = server.requests().back();
  EXPECT_EQ(compressed.target, "/my-bucket/velkor-1.json.gz");
  ASSERT_NE(compressed.Header("Content-Encoding"), nullptr);
  EXPECT_EQ(*compressed.Header("Content-Encoding"), "gzip");
  EXPECT_EQ(GzipDecompress(compressed.body).value(), body);
  EXPECT_EQ(velkor::testing::CheckSigV4(compressed, "AKIDEXAMPLE", secret, "eu-west-3", "s3"), "");
}

TEST(AwsUploaderTest, FailuresAreErrorsWithoutCredentials) {
  const std::string secret = "very-secret-key";
  HttpSink server([](const auto&) {
    return SinkResponse{403,
                        "<?xml version=\"1.0\"?><Error><Code>SignatureDoesNotMatch</Code>"
                        "<Message>Bad signature</Message></Error>"};
  });
  struct Case {
    AwsUploaderConfig config;
    std::string error;
  };
  std::vector<Case> cases = {
      {ConfigFor(server.base_url(), "b", "AKID", secret),
       "PutObject returned status 403: SignatureDoesNotMatch: Bad signature"},
      {ConfigFor(server.base_url(), "", "AKID", secret), "PutObject: empty bucket name"},
      {ConfigFor(server.base_url(), "b", "", secret), "PutObject: static credentials are empty"},
      {ConfigFor(server.base_url(), "b", "AKID", ""), "PutObject: static credentials are empty"},
      {ConfigFor("", "b", "AKID", secret), "PutObject: invalid region \"eu-west-3:x\""},
  };
  // Only the last row gets a bad region, set after the vector is built, because ConfigFor always
  // sets eu-west-3.
  cases.back().config.region = "eu-west-3:x";
  for (auto& c : cases) {
    Status s = MustBuild(c.config)->Upload(Soon(), "data", "o.txt");
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.message(), c.error);
  }
  // A transport failure names the URL but not the key.
  Status down = MustBuild(ConfigFor("http://127.0.0.1:1", "b", "AKID", secret))
                    ->Upload(Soon(), "data", "o.txt");
  ASSERT_FALSE(down.ok());
  // Nothing is expected to listen on port 1 of loopback; the message must name the object URL and
  // must not contain the secret.
  EXPECT_NE(down.message().find("http://127.0.0.1:1/b/o.txt"), std::string::npos) << down.message();
  EXPECT_EQ(down.message().find(secret), std::string::npos);
}

// Bucket names that fit in a host name get virtual-host URLs, while names with dots or capitals
// fall back to path style. A custom endpoint uses path style with its extra trailing slashes
// dropped, and keys keep '/' but turn '+' into %2B.
TEST(AwsUploaderTest, AddressingStyle) {
  struct Case {
    std::string endpoint, bucket, url;
  };
  for (const auto& c : std::vector<Case>{
           {"", "logs-bucket", "https://logs-bucket.s3.eu-west-3.amazonaws.com/a/b%2Bc.txt"},
           {"", "logs.example.com",
            "https://s3.eu-west-3.amazonaws.com/logs.example.com/a/b%2Bc.txt"},
           {"", "Upper", "https://s3.eu-west-3.amazonaws.com/Upper/a/b%2Bc.txt"},
           {"http://127.0.0.1:9000//", "logs-bucket",
            "http://127.0.0.1:9000/logs-bucket/a/b%2Bc.txt"},
       }) {
    auto built = NewAwsUploader(ConfigFor(c.endpoint, c.bucket, "k", "s"), Sender());
    ASSERT_TRUE(built.ok());
    auto url = static_cast<AwsUploader*>(built.value().get())->ObjectUrl("a/b+c.txt");
    ASSERT_TRUE(url.ok());
    EXPECT_EQ(url.value(), c.url);
  }
  // An ftp endpoint is refused when the uploader is built.
  EXPECT_FALSE(NewAwsUploader(ConfigFor("ftp://host", "b", "k", "s"), Sender()).ok());
}

// AWS_ENDPOINT_URL_S3 wins over AWS_ENDPOINT_URL unless it is empty, and AWS_REGION wins over
// AWS_DEFAULT_REGION.
TEST(AwsUploaderTest, EnvironmentAndSinkConfiguration) {
  std::map<std::string, std::string> vars = {{"AWS_ENDPOINT_URL", "http://generic:1"},
                                             {"AWS_ENDPOINT_URL_S3", "http://s3-only:2"},
                                             {"AWS_DEFAULT_REGION", "ap-south-1"}};
  // vars[name] inserts an empty entry for any name not in the map, so unset variables read as
  // empty strings.
  auto getenv = [&vars](const char* name) { return vars[name]; };
  UploaderEnvironment env = config::LoadUploaderEnvironment(getenv);
  EXPECT_EQ(env.aws_endpoint, "http://s3-only:2");
  EXPECT_EQ(env.aws_region, "ap-south-1");
  vars["AWS_ENDPOINT_URL_S3"] = "";
  vars["AWS_REGION"] = "us-west-2";
  env = config::LoadUploaderEnvironment(getenv);
  EXPECT_EQ(env.aws_endpoint, "http://generic:1");
  EXPECT_EQ(env.aws_region, "us-west-2");

  json::Object sink;
  sink.Set("bucketName", "b1");
  sink.Set("accessKeyId", "AK");
  sink.Set("secretAccessKey", 7);  // not a string: missing
  // The region comes from the environment while the sink names none, and the sink's own region
  // wins once it is set.
  auto c = AwsUploaderConfig::FromSinkConfig(sink, env);
  EXPECT_EQ(c.bucket, "b1");
  EXPECT_EQ(c.region, "us-west-2");
  EXPECT_EQ(c.access_key_id, "AK");
  EXPECT_EQ(c.secret_access_key, "");
  sink.Set("region", "eu-north-1");
  EXPECT_EQ(AwsUploaderConfig::FromSinkConfig(sink, env).region, "eu-north-1");
}

}  // namespace
}  // namespace velkor::proxy::batcher
