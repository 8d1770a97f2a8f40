#pragma once
// Google Cloud Storage: a media upload to the JSON API, authorised with an
// access token obtained from the service-account key.
#include <memory>
#include <string>

#include "common/clock.h"
#include "common/http_client.h"
#include "common/value.h"
#include "proxy/batcher/uploaders/gcp_credentials.h"
#include "proxy/batcher/uploaders/upload_sender.h"
#include "proxy/batcher/uploaders/uploader_environment.h"

namespace velkor::proxy::batcher {

inline constexpr std::string_view kStorageScope =
    "https://www.googleapis.com/auth/devstorage.read_write";

struct GcpUploaderConfig {
  std::string bucket;                // "bucketName"
  std::string service_account_json;  // "serviceAccountJson"
  std::string base_url = "https://storage.googleapis.com";
  bool fetch_token = true;  // false against an emulator
  bool gzip = false;        // "compression": "gzip"

  static GcpUploaderConfig FromSinkConfig(const json::Object& sink, const UploaderEnvironment& env);
};

// Fails when the service-account key cannot be read (also against an
// emulator, so a bad key shows the same way everywhere). Tokens come from and
// go to `tokens`, which outlives the uploader.
Result<std::unique_ptr<Uploader>> NewGcpUploader(const GcpUploaderConfig& config,
                                                 AccessTokenCache& tokens, const Clock& clock,
                                                 UploadSender& sender);

class GcpUploader : public Destination {
 public:
  GcpUploader(const GcpUploaderConfig& config, ServiceAccountKey key, AccessTokenCache& tokens,
              const Clock& clock, UploadSender& sender);

  // The bucket must be named; then the access token, kept or fetched.
  Status Prepare(HttpClient& client, Deadline deadline) override;
  // A media upload to the JSON API with the token.
  Result<HttpRequest> BuildRequest(std::string_view body,
                                   const std::string& object_name) const override;
  // 2xx; otherwise the status with the error's message. A 401 drops the token.
  Status Interpret(const HttpResponse& response) override;

 private:
  GcpUploaderConfig config_;
  ServiceAccountKey key_;
  AccessTokenCache& tokens_;
  const Clock& clock_;
  std::string token_;  // for the request Prepare went before
};

}  // namespace velkor::proxy::batcher
