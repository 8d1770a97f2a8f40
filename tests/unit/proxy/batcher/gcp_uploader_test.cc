#include "proxy/batcher/uploaders/gcp_uploader.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "common/content_coding.h"
#include "common/json.h"
#include "proxy/batcher/uploaders/uploader_factory.h"
#include "support/http_sink.h"

namespace velkor::proxy::batcher {
namespace {

using velkor::testing::HttpSink;
using velkor::testing::SinkRequest;
using velkor::testing::SinkResponse;

constexpr int64_t kNowSeconds = 1741944413;  // 2025-03-14 09:26:53 UTC
constexpr const char* kToken = "ya29.test-token";

std::string Base64UrlDecode(std::string s) {
  for (char& c : s) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (s.size() % 4) s.push_back('=');
  std::string out(s.size() / 4 * 3, '\0');
  int n =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  if (n < 0) return {};
  size_t pad = s.size() - s.find_last_not_of('=') - 1;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

std::string FormValue(std::string_view body, std::string_view name) {
  std::string key = std::string(name) + "=";
  size_t at = body.find(key);
  if (at == std::string_view::npos) return {};
  at += key.size();
  size_t end = body.find('&', at);
  return std::string(
      body.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
}

// A service account whose key the test made, and a token endpoint that
// verifies the JWT with the public half before it hands out a token.
class GcpUploaderTest : public ::testing::Test {
 protected:
  // One key for the suite: RSA generation is slow under the sanitizers.
  static void SetUpTestSuite() {
    key_ = EVP_RSA_gen(2048);
    ASSERT_NE(key_, nullptr);
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    PEM_write_bio_PrivateKey(bio.get(), key_, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long len = BIO_get_mem_data(bio.get(), &data);
    pem_ = new std::string(data, static_cast<size_t>(len));
  }
  static void TearDownTestSuite() {
    EVP_PKEY_free(key_);
    delete pem_;
  }

  std::string ServiceAccountJson(const std::string& token_uri) const {
    json::Object o;
    o.Set("type", "service_account");
    o.Set("client_email", "uploader@project.iam.gserviceaccount.com");
    o.Set("private_key_id", "key-1");
    o.Set("private_key", *pem_);
    o.Set("token_uri", token_uri);
    return json::Write(json::Value(std::move(o)));
  }

  // Empty when the assertion is a JWT this key signed with the expected claims.
  std::string CheckAssertion(const std::string& jwt, const std::string& token_uri) const {
    size_t a = jwt.find('.');
    size_t b = jwt.find('.', a + 1);
    if (a == std::string::npos || b == std::string::npos) return "not a JWT";
    std::string signing_input = jwt.substr(0, b);
    std::string signature = Base64UrlDecode(jwt.substr(b + 1));
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key_);
    if (EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                         signature.size(),
                         reinterpret_cast<const unsigned char*>(signing_input.data()),
                         signing_input.size()) != 1) {
      return "RS256 signature does not verify";
    }
    auto header = json::Parse(Base64UrlDecode(jwt.substr(0, a)));
    auto claims = json::Parse(Base64UrlDecode(jwt.substr(a + 1, b - a - 1)));
    if (!header.ok() || !claims.ok()) return "segments are not JSON";
    if (*header->GetString("alg") != "RS256" || *header->GetString("kid") != "key-1") {
      return "bad header";
    }
    if (*claims->GetString("iss") != "uploader@project.iam.gserviceaccount.com" ||
        *claims->GetString("scope") != "https://www.googleapis.com/auth/devstorage.read_write" ||
        *claims->GetString("aud") != token_uri || claims->Get("iat")->AsNumber() != kNowSeconds ||
        claims->Get("exp")->AsNumber() != kNowSeconds + 3600) {
      return "bad claims: " + json::Write(claims.value());
    }
    return {};
  }

  static inline EVP_PKEY* key_ = nullptr;
  static inline std::string* pem_ = nullptr;
  FakeClock clock_{kNowSeconds * 1'000'000'000};
  AccessTokenCache tokens_{clock_};
  UploadSender sender_;
};

TEST_F(GcpUploaderTest, ExchangesASignedJwtForATokenThenUploadsTheMedia) {
  std::string token_uri;
  std::string jwt_problem = "no token request";
  HttpSink server([&](const SinkRequest& r) {
    if (r.target == "/token") {
      if (FormValue(r.body, "grant_type") !=
          "urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer") {
        return SinkResponse(400, R"({"error":"unsupported_grant_type"})");
      }
      jwt_problem = CheckAssertion(FormValue(r.body, "assertion"), token_uri);
      if (!jwt_problem.empty()) return SinkResponse(400, R"({"error":"invalid_grant"})");
      return SinkResponse(200, std::string("{\"access_token\":\"") + kToken +
                                   "\",\"token_type\":\"Bearer\",\"expires_in\":3599}");
    }
    return SinkResponse(200, R"({"kind":"storage#object"})");
  });
  token_uri = server.base_url() + "/token";

  GcpUploaderConfig config;
  config.bucket = "my-bucket";
  config.service_account_json = ServiceAccountJson(token_uri);
  config.base_url = server.base_url();
  auto up = NewGcpUploader(config, tokens_, clock_, sender_);
  ASSERT_TRUE(up.ok()) << up.error().message;
  const std::string body = "line one\nline two\r\n\x01\xff";
  Status s = up.value()->Upload(std::chrono::steady_clock::now() + std::chrono::seconds(20), body,
                                "logs/2025/velkor-20250314-092653-3f9a1c2e.json");
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(jwt_problem, "");

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(*requests[0].Header("Content-Type"), "application/x-www-form-urlencoded");
  const SinkRequest& upload = requests[1];
  EXPECT_EQ(upload.method, "POST");
  EXPECT_EQ(upload.target,
            "/upload/storage/v1/b/my-bucket/o?uploadType=media&name=logs%2F2025%2F"
            "velkor-20250314-092653-3f9a1c2e.json");
  EXPECT_EQ(*upload.Header("Authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(upload.body, body);
}

TEST_F(GcpUploaderTest, EmulatorHostSkipsTheToken) {
  HttpSink server;
  json::Object sink;
  sink.Set("bucketName", "b");
  sink.Set("serviceAccountJson", ServiceAccountJson("http://127.0.0.1:1/token"));
  UploaderEnvironment env;
  env.gcs_emulator_host = "127.0.0.1:" + std::to_string(server.port()) + "/";
  GcpUploaderConfig config = GcpUploaderConfig::FromSinkConfig(sink, env);
  EXPECT_EQ(config.base_url, server.base_url());
  EXPECT_FALSE(config.fetch_token);

  auto up = NewGcpUploader(config, tokens_, clock_, sender_);
  ASSERT_TRUE(up.ok()) << up.error().message;
  Status s =
      up.value()->Upload(std::chrono::steady_clock::now() + std::chrono::seconds(20), "x", "o.txt");
  ASSERT_TRUE(s.ok()) << s.message();
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/upload/storage/v1/b/b/o?uploadType=media&name=o.txt");
  EXPECT_EQ(requests[0].Header("Authorization"), nullptr);

  EXPECT_EQ(GcpUploaderConfig::FromSinkConfig(sink, UploaderEnvironment{}).base_url,
            "https://storage.googleapis.com");
}

TEST_F(GcpUploaderTest, GzipObjectGetsItsSuffixAndContentEncoding) {
  HttpSink server;
  json::Object sink;
  sink.Set("bucketName", "b");
  sink.Set("serviceAccountJson", ServiceAccountJson("http://127.0.0.1:1/token"));
  sink.Set("compression", "gzip");
  UploaderEnvironment env;
  env.gcs_emulator_host = server.base_url();
  auto up = NewGcpUploader(GcpUploaderConfig::FromSinkConfig(sink, env), tokens_, clock_, sender_);
  ASSERT_TRUE(up.ok()) << up.error().message;
  std::string data;
  for (int i = 0; i < 300; ++i) data += "{\"n\":" + std::to_string(i) + ",\"msg\":\"hello\"}\n";
  Status s = up.value()->Upload(std::chrono::steady_clock::now() + std::chrono::seconds(20), data,
                                "logs/velkor-20250314-092653-3f9a1c2e.json");
  ASSERT_TRUE(s.ok()) << s.message();
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target,
            "/upload/storage/v1/b/b/o?uploadType=media&name=logs%2F"
            "velkor-20250314-092653-3f9a1c2e.json.gz&contentEncoding=gzip");
  Result<std::string> decoded = GzipDecompress(requests[0].body);
  ASSERT_TRUE(decoded.ok()) << decoded.error().message;
  EXPECT_EQ(*decoded, data);
}

TEST_F(GcpUploaderTest, UnusableCredentialsFailTheBuildWithoutQuotingTheKey) {
  std::string garbled = ServiceAccountJson("https://oauth2.googleapis.com/token");
  garbled.replace(garbled.find("MII"), 3, "@@@");
  std::string no_email = ServiceAccountJson("https://t");
  no_email.replace(no_email.find("client_email"), 12, "client_mail_");
  for (const std::string& credentials :
       {std::string(), std::string("{not json"), std::string(R"({"type":"authorized_user"})"),
        std::string(R"({"client_email":"a@b"})"), garbled, no_email}) {
    GcpUploaderConfig config;
    config.bucket = "b";
    config.service_account_json = credentials;
    auto up = NewGcpUploader(config, tokens_, clock_, sender_);
    ASSERT_FALSE(up.ok()) << credentials;
    EXPECT_EQ(up.error().message.find("PRIVATE KEY"), std::string::npos) << up.error().message;
    EXPECT_EQ(up.error().message.find("@@@"), std::string::npos) << up.error().message;
  }
}

TEST_F(GcpUploaderTest, RefusalsAreErrors) {
  bool refuse_token = true;
  HttpSink server([&](const SinkRequest& r) {
    if (r.target == "/token") {
      if (refuse_token) return SinkResponse(400, R"({"error":"invalid_grant"})");
      return SinkResponse(200, R"({"access_token":"t"})");
    }
    return SinkResponse(403, R"({"error":{"code":403,"message":"Access denied."}})");
  });
  GcpUploaderConfig config;
  config.bucket = "b";
  config.service_account_json = ServiceAccountJson(server.base_url() + "/token");
  config.base_url = server.base_url();
  auto up = NewGcpUploader(config, tokens_, clock_, sender_);
  ASSERT_TRUE(up.ok());
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  Status s = up.value()->Upload(deadline, "x", "o");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.message(), "oauth2: cannot fetch token: status 400: invalid_grant");
  EXPECT_EQ(server.requests().size(), 1u);
  refuse_token = false;
  s = up.value()->Upload(deadline, "x", "o");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.message(), "storage: upload returned status 403: Access denied.");
}

TEST_F(GcpUploaderTest, TheTokenIsKeptUntilShortlyBeforeItExpires) {
  int token_requests = 0;
  std::string expires_in = ",\"expires_in\":3599";
  int refuse_uploads = 0;  // answered 401, as for a revoked token
  HttpSink server([&](const SinkRequest& r) {
    if (r.target.starts_with("/token")) {
      ++token_requests;
      return SinkResponse(
          200, "{\"access_token\":\"t" + std::to_string(token_requests) + "\"" + expires_in + "}");
    }
    if (refuse_uploads > 0) {
      --refuse_uploads;
      return SinkResponse(401, R"({"error":{"code":401,"message":"Invalid Credentials"}})");
    }
    return SinkResponse(200, R"({"kind":"storage#object"})");
  });
  GcpUploaderConfig config;
  config.bucket = "b";
  config.service_account_json = ServiceAccountJson(server.base_url() + "/token");
  config.base_url = server.base_url();
  // A new uploader per flush, as the sweeper builds them; the cache outlives them.
  auto flush = [&] {
    auto up = NewGcpUploader(config, tokens_, clock_, sender_);
    EXPECT_TRUE(up.ok());
    Status s =
        up.value()->Upload(std::chrono::steady_clock::now() + std::chrono::seconds(20), "x", "o");
    const SinkRequest last = server.requests().back();
    const std::string* bearer = last.Header("Authorization");
    return (s.ok() ? std::string() : s.message() + " ") + (bearer ? *bearer : "no token");
  };
  const int64_t kSecond = 1'000'000'000;
  EXPECT_EQ(flush(), "Bearer t1");
  EXPECT_EQ(flush(), "Bearer t1");
  clock_.Advance((3599 - AccessTokenCache::kMarginSeconds - 1) * kSecond);
  EXPECT_EQ(flush(), "Bearer t1");
  clock_.Advance(2 * kSecond);  // within the margin of its expiry: a new one
  EXPECT_EQ(flush(), "Bearer t2");
  EXPECT_EQ(token_requests, 2);
  // A refused token is dropped at once.
  refuse_uploads = 1;
  EXPECT_EQ(flush(), "storage: upload returned status 401: Invalid Credentials Bearer t2");
  EXPECT_EQ(flush(), "Bearer t3");
  // A token of unknown lifetime is used once.
  clock_.Advance(3600 * kSecond);
  expires_in = "";
  EXPECT_EQ(flush(), "Bearer t4");
  EXPECT_EQ(flush(), "Bearer t5");
  // Another account has tokens of its own.
  expires_in = ",\"expires_in\":3599";
  EXPECT_EQ(flush(), "Bearer t6");
  config.service_account_json = ServiceAccountJson(server.base_url() + "/token?other");
  EXPECT_EQ(flush(), "Bearer t7");
  config.service_account_json = ServiceAccountJson(server.base_url() + "/token");
  EXPECT_EQ(flush(), "Bearer t6");
}

// Uploaders are built per flush; the connection to the destination is not.
// (Datadog's answers are left unread, so its connections end with them.)
TEST_F(GcpUploaderTest, DestinationsKeepTheirConnectionFromFlushToFlush) {
  for (std::string type : {"aws_s3", "gcp_storage", "elasticsearch"}) {
    velkor::testing::HttpSink peer([](const SinkRequest&) { return SinkResponse(200, "{}"); });
    std::string base = peer.url("");
    UploaderEnvironment env;
    env.aws_endpoint = base;
    env.gcs_emulator_host = base;
    env.datadog_intake_url = base;
    json::Object sink;
    sink.Set("bucketName", "b");
    sink.Set("region", "eu-west-3");
    sink.Set("accessKeyId", "AKID");
    sink.Set("secretAccessKey", "secret");
    sink.Set("serviceAccountJson", ServiceAccountJson("http://127.0.0.1:1/token"));
    sink.Set("endpoint", base);
    sink.Set("index", "logs");
    DestinationUploaders uploaders(env, clock_);
    for (int flush = 0; flush < 3; ++flush) {
      auto up = uploaders.Build(type, sink);
      ASSERT_TRUE(up.ok() && up.value()) << type;
      Status s = up.value()->Upload(std::chrono::steady_clock::now() + std::chrono::seconds(20),
                                    "{\"a\":1}", "o-" + std::to_string(flush));
      ASSERT_TRUE(s.ok()) << type << ": " << s.message();
    }
    EXPECT_EQ(peer.count(), 3u) << type;
    EXPECT_EQ(peer.connections_accepted(), 1u) << type;
  }
}

}  // namespace
}  // namespace velkor::proxy::batcher
