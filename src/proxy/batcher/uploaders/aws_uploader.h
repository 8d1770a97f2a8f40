#pragma once
// Amazon S3: one PutObject per upload, signed with SigV4 by libcurl.
#include <memory>
#include <string>

#include "common/http_client.h"
#include "common/value.h"
#include "proxy/batcher/uploaders/upload_sender.h"
#include "proxy/batcher/uploaders/uploader_environment.h"

namespace velkor::proxy::batcher {

struct AwsUploaderConfig {
  std::string bucket;             // "bucketName"
  std::string region;             // "region", else the environment's region
  std::string access_key_id;      // "accessKeyId"
  std::string secret_access_key;  // "secretAccessKey"
  // Empty: the bucket's own AWS endpoint (virtual-hosted). Otherwise this
  // base URL with path-style addressing.
  std::string endpoint;
  bool gzip = false;  // "compression": "gzip"

  static AwsUploaderConfig FromSinkConfig(const json::Object& sink, const UploaderEnvironment& env);
};

// Fails only when the endpoint override is not an http(s) URL. Empty or
// invalid bucket, region or keys surface as upload errors, per request.
Result<std::unique_ptr<Uploader>> NewAwsUploader(AwsUploaderConfig config, UploadSender& sender);

class AwsUploader : public Destination {
 public:
  AwsUploader(AwsUploaderConfig config, UploadSender& sender);

  // The object's URL: virtual-hosted for DNS-safe bucket names without dots,
  // else path-style; always path-style under an endpoint override.
  Result<std::string> ObjectUrl(const std::string& object_name) const;

  // A PUT signed with SigV4 (by libcurl) with the payload's hash.
  Result<HttpRequest> BuildRequest(std::string_view body,
                                   const std::string& object_name) const override;
  // 2xx; otherwise the status with the error document's code and message.
  Status Interpret(const HttpResponse& response) override;

 private:
  AwsUploaderConfig config_;
};

}  // namespace velkor::proxy::batcher
