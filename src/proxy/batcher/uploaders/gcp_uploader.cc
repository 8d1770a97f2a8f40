#include "proxy/batcher/uploaders/gcp_uploader.h"

#include "common/json.h"
#include "proxy/batcher/batch_settings.h"
#include "proxy/batcher/uploaders/compression.h"

namespace velkor::proxy::batcher {
namespace {

// The "message" of a JSON API error answer, if there is one.
std::string ApiErrorMessage(std::string_view body) {
  Result<json::Value> v = json::Parse(body);
  if (!v.ok()) return {};
  const json::Value* error = v->Get("error");
  if (!error) return {};
  const std::string* message = error->GetString("message");
  return message ? *message : std::string();
}

}  // namespace

gcpUploaderConfig gcpUploaderConfig::FromSinkConfig(const json::Object& sink,
                                                    const UploaderEnvironment& env) {
  gcpUploaderConfig c;
  c.bucket = SinkText(sink, "bucketName");
  c.service_account_json = SinkText(sink, "serviceAccountJson");
  c.gzip = WantsGzip(sink);
  if (!env.gcs_emulator_host.empty()) {
    c.base_url = env.gcs_emulator_host;
    if (c.base_url.find("://") == std::string::npos) c.base_url = "http://" + c.base_url;
    c.fetch_token = false;
  }
  while (!c.base_url.empty() && c.base_url.back() == '/') c.base_url.pop_back();
  return c;
}

Result<std::unique_ptr<uploader>> NewGcpUploader(const gcpUploaderConfig& config,
                                                 const Clock& clock) {
  Result<ServiceAccountKey> key = ServiceAccountKey::Parse(config.service_account_json);
  if (!key.ok()) return Error("storage.NewClient: " + key.error().message);
  return std::unique_ptr<uploader>(new gcpUploader(config, std::move(key.value()), clock));
}

HttpRequest gcpUploader::buildRequest(Deadline deadline, std::string_view data,
                                      const std::string& objectName,
                                      const std::string& token) const {
  HttpRequest request;
  request.method = "POST";
  request.url = base_url_ + "/upload/storage/v1/b/" + PercentEncode(bucket_, false) +
                "/o?uploadType=media&name=" + PercentEncode(objectName, false);
  // Sets the object's contentEncoding metadata.
  if (gzip_) request.url += "&contentEncoding=gzip";
  request.body = data;
  request.deadline = deadline;
  request.follow_redirects = false;
  request.headers.push_back("Content-Type: application/octet-stream");
  if (!token.empty()) request.headers.push_back("Authorization: Bearer " + token);
  return request;
}

Status gcpUploader::Upload(Deadline deadline, std::string_view data,
                           const std::string& objectName) {
  if (bucket_.empty()) return Error("storage: bucket name is empty");
  std::string token;
  if (fetch_token_) {
    Result<std::string> fetched = FetchAccessToken(client_, key_, kStorageScope,
                                                   clock_.WallNanos() / 1'000'000'000, deadline);
    if (!fetched.ok()) return fetched.error();
    token = std::move(fetched.value());
  }
  std::string compressed;
  Result<std::string_view> body = EncodeBody(gzip_, data, &compressed);
  if (!body.ok()) return Error("storage: " + body.error().message);
  Result<HttpResponse> response = client_.Do(
      buildRequest(deadline, body.value(),
                   gzip_ ? objectName + std::string(kGzipObjectSuffix) : objectName, token));
  if (!response.ok()) return Error("storage: " + response.error().message);
  long status = response->status;
  if (status >= 200 && status < 300) return Status::Ok();
  std::string text = "storage: upload returned status " + std::to_string(status);
  std::string message = ApiErrorMessage(response->body);
  if (!message.empty()) text += ": " + message;
  return Error(text);
}

}  // namespace velkor::proxy::batcher
