/*
 * Uploads a batch as one object to Cloud Storage through the JSON API's media upload.
 * FromSinkConfig reads the sink and, when an emulator host is set, points base_url at it and turns
 * off token fetching. NewGcpUploader parses the key up front. For each upload, UploadSender calls
 * Prepare, which stores a cached or fetched token in token_. It then calls BuildRequest, which
 * uses that token, and Interpret, which drops the cached token on a 401. Prepare must therefore
 * run before BuildRequest.
 */
#include "proxy/batcher/uploaders/gcp_uploader.h"

#include "common/json.h"
#include "common/text.h"
#include "proxy/batcher/batch_settings.h"
#include "proxy/batcher/uploaders/compression.h"

namespace velkor::proxy::batcher {
namespace {

// The "message" of a JSON API error answer, if there is one.
std::string ApiErrorMessage(std::string_view body) {
  // Returns empty for a body that is not JSON or has no error.message; it never fails.
  Result<json::Value> v = json::Parse(body);
  if (!v.ok()) return {};
  const json::Value* error = v->Get("error");
  if (!error) return {};
  const std::string* message = error->GetString("message");
  return message ? *message : std::string();
}

}  // namespace

GcpUploaderConfig GcpUploaderConfig::FromSinkConfig(const json::Object& sink,
                                                    const UploaderEnvironment& env) {
  GcpUploaderConfig c;
  c.bucket = sink.StringOrEmpty("bucketName");
  c.service_account_json = sink.StringOrEmpty("serviceAccountJson");
  c.gzip = WantsGzip(sink);
  if (!env.gcs_emulator_host.empty()) {
    c.base_url = env.gcs_emulator_host;
    if (c.base_url.find("://") == std::string::npos) c.base_url = "http://" + c.base_url;
    c.fetch_token = false;
  }
  // Trailing slashes are cut so the path appended in BuildRequest does not start with "//".
  c.base_url.resize(TrimTrailingSlashes(c.base_url).size());
  return c;
}

Result<std::unique_ptr<Uploader>> NewGcpUploader(const GcpUploaderConfig& config,
                                                 AccessTokenCache& tokens, const Clock& clock,
                                                 UploadSender& sender) {
  Result<ServiceAccountKey> key = ServiceAccountKey::Parse(config.service_account_json);
  if (!key.ok()) return Error("storage.NewClient: " + key.error().message);
  return std::unique_ptr<Uploader>(
      new GcpUploader(config, std::move(key.value()), tokens, clock, sender));
}

GcpUploader::GcpUploader(const GcpUploaderConfig& config, ServiceAccountKey key,
                         AccessTokenCache& tokens, const Clock& clock, UploadSender& sender)
    : Destination(sender,
                  {.error_prefix = "storage: ", .gzip = config.gzip, .follow_redirects = false}),
      config_(config),
      key_(std::move(key)),
      tokens_(tokens),
      clock_(clock) {}

Status GcpUploader::Prepare(HttpClient& client, Deadline deadline) {
  if (config_.bucket.empty()) return Error("storage: bucket name is empty");
  if (!config_.fetch_token) return Status::Ok();
  // The cache is keyed by the whole key-file text. The lambda runs only on a miss and passes
  // wall-clock seconds as iat; for example, 1'700'000'000'123'456'789 ns gives 1'700'000'000.
  Result<std::string> token = tokens_.Get(config_.service_account_json, [&] {
    return FetchAccessToken(client, key_, kStorageScope, clock_.WallNanos() / 1'000'000'000,
                            deadline);
  });
  if (!token.ok()) return token.error();
  token_ = std::move(token.value());
  return Status::Ok();
}

Result<HttpRequest> GcpUploader::BuildRequest(std::string_view,
                                              const std::string& object_name) const {
  HttpRequest request;
  request.method = "POST";
  // When gzip is on, object_name arrives from the sender already ending in ".gz".
  request.url = config_.base_url + "/upload/storage/v1/b/" + PercentEncode(config_.bucket, false) +
                "/o?uploadType=media&name=" + PercentEncode(object_name, false);
  // Sets the object's contentEncoding metadata.
  if (config_.gzip) request.url += "&contentEncoding=gzip";
  request.headers.push_back("Content-Type: application/octet-stream");
  // token_ stays empty against an emulator, so no Authorization header is sent there.
  if (!token_.empty()) request.headers.push_back("Authorization: Bearer " + token_);
  return request;
}

Status GcpUploader::Interpret(const HttpResponse& response) {
  const long status = response.status;
  if (status >= 200 && status < 300) return Status::Ok();
  // Revoked or expired early: the next upload exchanges a new assertion.
  if (status == 401 && config_.fetch_token) tokens_.Forget(config_.service_account_json);
  std::string text = "storage: upload returned status " + std::to_string(status);
  std::string message = ApiErrorMessage(response.body);
  if (!message.empty()) text += ": " + message;
  return Error(text);
}

}  // namespace velkor::proxy::batcher
